/*
 * Runs periodic jobs as asio timers on one thread of its own. Each task's State is shared by the
 * handle and the handlers queued for it, so a late handler still finds it alive after the handle
 * is gone. Run calls the job and hands the delay it returns to Schedule, which arms the timer for
 * the next Run; RunSoon cuts that wait short. The timer is armed and cancelled only by handlers on
 * that thread, while the flags are guarded by the mutex.
 */
#include "housekeeping/housekeeping.h"


#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "log/log_line.h"
#include "platform/thread_name.h"

namespace tolvane::resolver {

struct Housekeeping::Task::State {
  State(boost::asio::io_context& context, std::function<Next()> job)
      : timer(context), work(std::move(job)) {}

  boost::asio::steady_timer timer;  // touched on the housekeeping thread only
  std::function<Next()> work;
  std::mutex mutex;
  std::condition_variable idle;
  bool stopped = false;
  bool running = false;
  bool soon = false;  // a RunSoon is posted and has not run yet
  std::thread::id runner;
};

namespace {

using State = Housekeeping::Task::State;

void Schedule(const std::shared_ptr<State>& state, Housekeeping::Next delay);

void Run(const std::shared_ptr<State>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->stopped) {
      return;
    }
    state->running = true;
    state->runner = std::this_thread::get_id();
  }
  Housekeeping::Next next = Housekeeping::kIdle;
  try {
    next = state->work();
  } catch (const std::exception& error) {
    LogLine(std::string("a periodic task failed: ") + error.what());
  } catch (...) {
    LogLine("a periodic task failed");
  }
  bool stopped = false;
  {
    std::lock_guard lock(state->mutex);
    state->running = false;
    stopped = state->stopped;
  }
  state->idle.notify_all();
  if (!stopped && next >= Housekeeping::Next::zero()) {
    Schedule(state, next);
  }
}

void Schedule(const std::shared_ptr<State>& state, Housekeeping::Next delay) {
  state->timer.expires_after(delay);
  state->timer.async_wait([state](const boost::system::error_code& error) {
    if (!error) {
      Run(state);
    }
  });
}

}  // namespace

// keep_ exists before the thread starts, so run() does not return while no timer is armed yet.
Housekeeping::Housekeeping() : keep_(context_.get_executor()) {
  thread_ = std::thread([this] {
    SetCurrentThreadName("housekeeping");
    context_.run();
  });
}

Housekeeping::~Housekeeping() {
  keep_.reset();
  context_.stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::unique_ptr<Housekeeping::Task> Housekeeping::Every(Next first, std::function<Next()> work) {
  auto state = std::make_shared<Task::State>(context_, std::move(work));
  // Posted because only the housekeeping thread may arm the timer; a negative first, such as
  // kIdle, arms nothing.
  boost::asio::post(context_, [state, first] {
    if (first >= Next::zero()) {
      Schedule(state, first);
    }
  });
  return std::make_unique<Task>(state);
}

void Housekeeping::Task::RunSoon() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped || state_->soon) {
      return;
    }
    state_->soon = true;
  }
  boost::asio::post(state_->timer.get_executor(), [state = state_] {
    {
      std::lock_guard lock(state->mutex);
      state->soon = false;
    }
    state->timer.cancel();  // its next run is now
    Run(state);
  });
}

Housekeeping::Task::~Task() {
  std::unique_lock lock(state_->mutex);
  state_->stopped = true;
  // Waiting here from inside the work would never end, as running is cleared only after the work
  // returns.
  if (!(state_->running && state_->runner == std::this_thread::get_id())) {
    state_->idle.wait(lock, [this] { return !state_->running; });
  }
  lock.unlock();
  // Runs after any Run in progress on that thread, so it also cancels a timer which that Run armed
  // after reading stopped as false.
  boost::asio::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
}

}  // namespace tolvane::resolver
