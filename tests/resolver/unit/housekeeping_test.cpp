// The housekeeping thread's tasks: repeated runs, a run on demand, and a handle whose end
// waits for the work it stops.
#include "housekeeping/housekeeping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace tolvane::resolver {
namespace {

using namespace std::chrono_literals;

// Waits (for at most a generous hang guard) until `done` holds.
template <typename Check>
bool Eventually(Check done) {
  // A steady clock keeps the limit right when the system time is changed.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Housekeeping, RunsATaskAgainAtTheTimeItAsksAndOnDemand) {
  Housekeeping housekeeping;
  // Declared before the handle that uses it, so the handle is destroyed first and no run can touch
  // a dead counter.
  std::atomic<int> repeated{0};
  auto every = housekeeping.Every(0ms, [&] {
    ++repeated;
    // Runs 1 and 2 ask for another after 1ms; run 3 goes idle, so the count stays at 3 until
    // RunSoon makes it 4.
    return repeated < 3 ? 1ms : Housekeeping::kIdle;
  });
  ASSERT_TRUE(Eventually([&] { return repeated == 3; }));
  std::atomic<int> idle{0};
  std::atomic<bool> onThread{false};
  auto waiting = housekeeping.Every(Housekeeping::kIdle, [&] {
    onThread = housekeeping.OnThread();
    ++idle;
    return Housekeeping::kIdle;
  });
  every->RunSoon();
  waiting->RunSoon();
  ASSERT_TRUE(Eventually([&] { return idle == 1 && repeated == 4; }));
  EXPECT_TRUE(onThread);
  EXPECT_FALSE(housekeeping.OnThread());
}

TEST(Housekeeping, AStoppedTaskNeverRunsAgainAndItsEndWaitsForItsWork) {
  Housekeeping housekeeping;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  auto task = housekeeping.Every(0ms, [&] {
    // Only the first run blocks. A second set_value on the same promise would throw.
    if (++runs == 1) {
      started.set_value();
      released.wait();
    }
    finished = true;
    // Asks to run again at once, so a stop that did not hold would show as a second run.
    return 0ms;
  });
  // The work must be under way before the handle is ended, or there would be nothing to wait for.
  started.get_future().wait();
  auto ending = std::async(std::launch::async, [&] { task.reset(); });
  EXPECT_EQ(ending.wait_for(50ms), std::future_status::timeout);  // it waits for the work
  // Must come before ending.get(), which would otherwise wait forever.
  release.set_value();
  ending.get();
  EXPECT_TRUE(finished);
  EXPECT_EQ(runs, 1);
}

TEST(Housekeeping, AThrowingTaskWaitsAndATaskMayEndItself) {
  Housekeeping housekeeping;
  std::atomic<int> throws{0};
  auto failing = housekeeping.Every(0ms, [&]() -> Housekeeping::Next {
    ++throws;
    throw std::runtime_error("broken");
  });
  ASSERT_TRUE(Eventually([&] { return throws == 1; }));
  // An exception does not drop the task: it can still be run on demand.
  failing->RunSoon();
  ASSERT_TRUE(Eventually([&] { return throws == 2; }));

  std::unique_ptr<Housekeeping::Task> self;
  std::promise<void> made;
  std::shared_future<void> ready = made.get_future().share();
  std::atomic<bool> ended{false};
  self = housekeeping.Every(0ms, [&] {
    // The first run may start before Every's result is stored in self; waiting here keeps reset
    // from racing with that assignment.
    ready.wait();
    self.reset();  // from its own work: no wait for itself
    ended = true;
    return 0ms;
  });
  made.set_value();
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
}

}  // namespace
}  // namespace tolvane::resolver
