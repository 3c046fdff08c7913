/*
 * Checks when writing a timer's period starts, stops or leaves alone the source beneath it, using
 * a fake clock and counts of starts and stops.
 */
#include "ui/timer.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace tolvane {
namespace {

using testing::FakeEventSource;
using testing::FakeTimerSource;

TEST(PeriodicTimer, PeriodRules) {
  FakeEventSource loop;
  FakeTimerSource source(loop);
  PeriodicTimer timer(source);
  EXPECT_EQ(timer.Period(), 0);

  timer.SetPeriod(1000);
  EXPECT_EQ(source.starts, 1);
  timer.SetPeriod(1000);  // the current period: nothing restarts
  EXPECT_EQ(source.starts, 1);
  EXPECT_EQ(source.stops, 0);

  timer.SetPeriod(500);  // a new period restarts
  EXPECT_EQ(source.stops, 1);
  EXPECT_EQ(source.starts, 2);

  timer.SetPeriod(-5);  // negative counts as 0: stopped
  EXPECT_EQ(timer.Period(), 0);
  EXPECT_EQ(source.stops, 2);
  // Already stopped, so the source is not stopped a second time.
  timer.SetPeriod(0);
  EXPECT_EQ(source.stops, 2);
  EXPECT_EQ(source.starts, 2);
}

TEST(PeriodicTimer, RewritingThePeriodKeepsThePhase) {
  FakeEventSource loop;
  FakeTimerSource source(loop);
  PeriodicTimer timer(source);
  std::vector<std::uint64_t> ticks;
  source.onTick = [&] { ticks.push_back(loop.now); };
  const std::uint64_t t0 = loop.now;
  timer.SetPeriod(1000);
  // Written halfway between two ticks: a restart here would move the next tick from 2000 to 2500.
  loop.At(t0 + 1500, [&] { timer.SetPeriod(1000); });
  // Each call may return after a single event, hence the loop up to the end time.
  while (loop.now < t0 + 3000)
    loop.WaitAndDispatch(t0 + 3000);
  EXPECT_EQ(ticks, (std::vector<std::uint64_t>{t0 + 1000, t0 + 2000, t0 + 3000}));
}

}  // namespace
}  // namespace tolvane
