// The bounded parse: a pool of pre-started worker processes, one page each at a time. How a
// worker is started, limited, reached and killed is the system's (worker_process_*.cpp).
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extract/extractor.h"
#include "extract/parse_protocol.h"
#include "extract/worker_process.h"

namespace tolvane::resolver {
namespace {

using Clock = std::chrono::steady_clock;
using Worker = detail::WorkerProcess;

// One page: kDone with `reply`, or why not. Any failure leaves the worker unusable.
detail::IoResult Parse(Worker& worker, const detail::RequestFrame& request,
                       Clock::time_point deadline, detail::ParseReply& reply) {
  using detail::IoResult;
  worker.BeginPage();
  if (const IoResult sent = detail::WriteRequestBy(worker, request, deadline);
      sent != IoResult::kDone) {
    return sent;
  }
  std::string frame;
  if (const IoResult got = detail::ReadFrameBy(worker, frame, std::size_t{1} << 20, deadline);
      got != IoResult::kDone) {
    return got;
  }
  auto decoded = detail::DecodeReply(frame);
  // A reply that cannot be decoded counts as a failed exchange, which makes ExtractBounded replace
  // the worker.
  if (!decoded) {
    return IoResult::kFailed;
  }
  reply = std::move(*decoded);
  return IoResult::kDone;
}

// A slot's busy flag, set under the mutex, gives one thread sole use of its worker. The exchange
// with the worker then runs without the lock, so as many pages can be parsed at once as there are
// slots.
class WorkerExtractor final : public Extractor {
 public:
  explicit WorkerExtractor(WorkerOptions options) : options_(std::move(options)) {}

  bool StartAll(std::string* error) {
    std::size_t count = options_.workers;
    if (count == 0) {
      // hardware_concurrency() may return 0 when the count is unknown, which becomes 1 here; 16
      // becomes 4.
      count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    }
    // Sized once, before any call to Extract: Acquire hands out pointers into this vector, and a
    // later resize could leave them dangling.
    slots_.resize(count);
    for (Slot& slot : slots_) {
      slot.worker = Worker::Start(options_, error);
      if (!slot.worker) {
        return false;
      }
    }
    return true;
  }

  ExtractResult Extract(std::string_view body, std::string_view contentType, const Url& page,
                        Clock::time_point deadline) override {
    try {
      return ExtractBounded(body, contentType, page, deadline);
    } catch (const std::exception&) {
      return ExtractResult{ExtractError::kResources, {}};
    }
  }

 private:
  // An idle slot may have a null worker, left by a replacement that failed to start;
  // ExtractBounded tries again when the slot is next used.
  struct Slot {
    std::unique_ptr<Worker> worker;
    bool busy = false;
  };

  ExtractResult ExtractBounded(std::string_view body, std::string_view contentType, const Url& page,
                               Clock::time_point deadline) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = std::min(deadline, start + options_.parseTime);
    Slot* slot = Acquire(deadline);
    if (slot == nullptr) {
      return ExtractResult{ExtractError::kTimeout, {}};
    }
    // Frees the slot on every return and on an exception. Replacements below are started before
    // this runs, so no other thread sees a slot whose worker is being swapped.
    struct Release {
      WorkerExtractor& owner;
      Slot& slot;
      ~Release() { owner.Release(slot); }
    } release{*this, *slot};

    if (!slot->worker || !slot->worker->Alive()) {
      slot->worker = Worker::Start(options_);
      if (!slot->worker) {
        return ExtractResult{ExtractError::kResources, {}};
      }
    }
    const detail::RequestFrame message = detail::EncodeRequest(body, contentType, page.href);
    detail::ParseReply reply;
    const detail::IoResult result = Parse(*slot->worker, message, end, reply);
    if (result != detail::IoResult::kDone || reply.status != detail::ParseStatus::kDone) {
      // Killed at the deadline, out of memory or CPU, or crashed: a fresh worker for the next
      // page, started now so that it is ready when that page comes.
      slot->worker = Worker::Start(options_);
      // Only a timed-out exchange gives kTimeout. A reply that arrives with a status other than
      // kDone gives kResources.
      return ExtractResult{
          result == detail::IoResult::kTimedOut ? ExtractError::kTimeout : ExtractError::kResources,
          {}};
    }
    // The reply is already in this process, so replacing the worker loses nothing. With the
    // default limit of 64 MiB, a worker left at 80 MiB is replaced and one at 50 MiB is kept.
    if (reply.residentBytes > options_.recycleBytes) {
      slot->worker = Worker::Start(options_);
    }
    return ExtractResult{ExtractError::kNone, std::move(reply.extraction)};
  }

  // A free slot is taken even if the deadline has passed, since the scan comes before the wait. A
  // wake-up that finds every slot taken again just waits once more.
  Slot* Acquire(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    while (true) {
      for (Slot& slot : slots_) {
        if (!slot.busy) {
          slot.busy = true;
          return &slot;
        }
      }
      if (freed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        // The lock is held again after the timeout, so one last scan catches a slot freed just as
        // the deadline passed.
        for (Slot& slot : slots_) {
          if (!slot.busy) {
            slot.busy = true;
            return &slot;
          }
        }
        return nullptr;
      }
    }
  }

  void Release(Slot& slot) {
    {
      const std::lock_guard lock(mutex_);
      slot.busy = false;
    }
    // One freed slot can serve one waiter. Notifying after the lock is dropped lets that waiter
    // take the mutex without blocking on this thread.
    freed_.notify_one();
  }

  const WorkerOptions options_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<Slot> slots_;
};

}  // namespace

std::unique_ptr<Extractor> MakeWorkerExtractor(const WorkerOptions& options, std::string* error) {
  WorkerOptions effective = options;
  // Settled once here, so later replacements start the same executable as the first workers.
  if (effective.helper.empty()) {
    effective.helper = DefaultParseHelper();
  }
  auto extractor = std::make_unique<WorkerExtractor>(std::move(effective));
  if (!extractor->StartAll(error)) {
    return nullptr;
  }
  return extractor;
}

}  // namespace tolvane::resolver
