#include "app/event_loop.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace tolvane {

bool PumpingWait::WaitPumpingEvents(std::int32_t ms) {
  if (source_.WindowClosed()) {
    return false;
  }
  if (ms <= 0) {
    return true;
  }
  const std::uint64_t deadline = source_.NowMs() + static_cast<std::uint64_t>(ms);
  for (;;) {
    source_.DispatchPending();
    source_.DispatchPending();
    if (source_.WindowClosed()) {
      return false;
    }
    if (source_.NowMs() >= deadline) {
      return true;
    }
    source_.DispatchPending();
    source_.DispatchPending();
    if (source_.WindowClosed()) {
      return false;
    }
    // Blocks rather than spins: the wait keeps no processor busy for its ten seconds.
    source_.WaitAndDispatch(deadline);
  }
}

bool PumpingWait::RunPumpingEvents(const std::function<void(std::stop_token)>& work) {
  if (source_.WindowClosed()) {
    return false;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::exception_ptr error;  // what the work threw, thrown again on the UI thread
  } done;
  std::jthread worker([&work, &done](std::stop_token stop) {
    std::exception_ptr error;
    try {
      work(std::move(stop));
    } catch (...) {
      error = std::current_exception();
    }
    const std::lock_guard lock(done.mutex);
    done.done = true;
    done.error = error;
    done.changed.notify_all();
  });
  const auto finished = [&done](std::chrono::milliseconds within) {
    std::unique_lock lock(done.mutex);
    if (!done.changed.wait_for(lock, within, [&done] { return done.done; })) {
      return false;
    }
    if (done.error) {
      std::rethrow_exception(done.error);
    }
    return true;
  };
  // Most work (a loopback fetch, a resolver that already answers) ends before the user could
  // tell; the window then dispatches nothing meanwhile, as before the work ran aside.
  if (finished(std::chrono::milliseconds(kWorkFirstLookMs))) {
    return true;
  }
  // After each dispatch: the window closed (the work is stopped and has ended before anything
  // it uses goes), or the work is done, or neither.
  const auto settled = [&]() -> std::optional<bool> {
    if (source_.WindowClosed()) {
      worker.request_stop();
      worker.join();
      return false;
    }
    if (finished(std::chrono::milliseconds(0))) {
      return true;
    }
    return std::nullopt;
  };
  for (;;) {
    source_.DispatchPending();
    source_.DispatchPending();
    if (const auto result = settled()) {
      return *result;
    }
    source_.WaitAndDispatch(source_.NowMs() + static_cast<std::uint64_t>(kWorkPollMs));
    if (const auto result = settled()) {
      return *result;
    }
  }
}

}  // namespace tolvane
