/*
 * Runs PumpingWait on a fake event source whose clock jumps to the next event or the deadline
 * instead of sleeping, so the tests can assert exact virtual times. Each test queues callbacks
 * with At, starts a wait, then checks the clock, the callbacks that ran or the returned bool,
 * which turns false once the window is closed.
 */
#include "app/event_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"

namespace tolvane {
namespace {

using testing::FakeEventSource;

TEST(PumpingWait, ZeroOrNegativeReturnsWithoutDispatching) {
  FakeEventSource loop;
  PumpingWait wait(loop);
  bool ran = false;
  // Already due, so it would run if the wait dispatched even once.
  loop.At(loop.now, [&] { ran = true; });
  EXPECT_TRUE(wait.WaitPumpingEvents(0));
  EXPECT_TRUE(wait.WaitPumpingEvents(-5));
  EXPECT_FALSE(ran);
  EXPECT_EQ(loop.dispatchCalls, 0);
}

TEST(PumpingWait, DispatchesUntilTheDeadlineAndAllowsReentry) {
  FakeEventSource loop;
  PumpingWait wait(loop);
  const std::uint64_t t0 = loop.now;
  std::vector<std::uint64_t> seen;
  loop.At(t0 + 100, [&] {
    seen.push_back(loop.now);
    EXPECT_TRUE(wait.WaitPumpingEvents(50));  // nested wait inside a dispatched event
    seen.push_back(loop.now);
  });
  loop.At(t0 + 120, [&] { seen.push_back(loop.now); });
  loop.At(t0 + 5000, [&] { seen.push_back(loop.now); });  // after the deadline: not dispatched
  EXPECT_TRUE(wait.WaitPumpingEvents(1000));
  EXPECT_GE(loop.now, t0 + 1000);
  // The nested wait runs from 100 to 150 and dispatches the event at 120 itself, so that entry
  // falls between the outer callback's two.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{t0 + 100, t0 + 120, t0 + 150}));
}

TEST(PumpingWait, ReturnsFalseAtOnceOnceTheWindowIsClosed) {
  FakeEventSource loop;
  PumpingWait wait(loop);
  const std::uint64_t t0 = loop.now;
  loop.At(t0 + 10, [&] { loop.closed = true; });
  EXPECT_FALSE(wait.WaitPumpingEvents(10000));
  EXPECT_EQ(loop.now, t0 + 10);
  EXPECT_FALSE(wait.WaitPumpingEvents(10000));
  // A closed window takes precedence over the zero-length rule, which gives true while the window
  // is open.
  EXPECT_FALSE(wait.WaitPumpingEvents(0));
  EXPECT_EQ(loop.now, t0 + 10);
}

TEST(PumpingWait, DispatchesWhatWasQueuedBeforeItLooksAtTheClock) {
  FakeEventSource loop;
  PumpingWait wait(loop);
  const std::uint64_t t0 = loop.now;
  std::vector<std::string> order;
  loop.At(t0 + 100, [&] {
    // Blocks the thread past the outer deadline (a nested run's fetch) while an event queues.
    loop.now += 2000;
    // Due at t0 + 2100, past the outer deadline of t0 + 1000. The fake's WaitAndDispatch leaves
    // events queued during its own round, so the wait has to dispatch again before it may return.
    loop.At(loop.now, [&] { order.push_back("queued during the block"); });
  });
  EXPECT_TRUE(wait.WaitPumpingEvents(1000));
  order.push_back("the wait returned");
  EXPECT_EQ(order, (std::vector<std::string>{"queued during the block", "the wait returned"}));
}

}  // namespace
}  // namespace tolvane
