// The bounded parse: a pool of pre-started worker processes, one page each at a time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extract/extractor.h"
#include "extract/parse_protocol.h"

extern char** environ;

namespace tolvane::resolver {
namespace {

using Clock = std::chrono::steady_clock;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

// posix_spawn's attribute and file action objects, destroyed with their owner.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool ready = false;
  int failure = 0;  ///< the error number when not ready
  SpawnSetup() {
    failure = posix_spawn_file_actions_init(&actions);
    ready = failure == 0;
    if (ready && (failure = posix_spawnattr_init(&attributes)) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      ready = false;
    }
  }
  ~SpawnSetup() {
    if (ready) {
      posix_spawnattr_destroy(&attributes);
      posix_spawn_file_actions_destroy(&actions);
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// One worker process and the resolver's end of its socket; killed and reaped with the object.
class Worker {
 public:
  /// Nothing when it cannot start, with the system's reason in `error`.
  static std::unique_ptr<Worker> Start(const WorkerOptions& options, std::string* error = nullptr) {
    const auto fail = [error](const std::string& what, int code) {
      if (error != nullptr) {
        *error = what + ": " + std::strerror(code);
      }
      return nullptr;
    };
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return fail("socketpair", errno);
    }
    Descriptor ours(pair[0]);
    Descriptor theirs(pair[1]);
    SpawnSetup setup;
    if (!setup.ready) {
      return fail("posix_spawn setup", setup.failure);
    }
    // The worker gets its socket as descriptor 3 and nothing else of the resolver's (no
    // listening or upstream sockets), default signal handling, an empty signal mask, and a
    // process group of its own, so that a Ctrl-C meant for the resolver reaches it through the
    // resolver's orderly stop instead of killing parses in flight.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGXCPU, SIGHUP, SIGCHLD}) {
      sigaddset(&defaults, signal);
    }
    int code = posix_spawn_file_actions_adddup2(&setup.actions, theirs.Get(), 3);
    if (code == 0) {
      code = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 4);
    }
    if (code == 0) {
      code = posix_spawnattr_setsigmask(&setup.attributes, &none);
    }
    if (code == 0) {
      code = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    }
    if (code == 0) {
      code = posix_spawnattr_setpgroup(&setup.attributes, 0);
    }
    if (code == 0) {
      code = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK |
                                                             POSIX_SPAWN_SETSIGDEF |
                                                             POSIX_SPAWN_SETPGROUP);
    }
    if (code != 0) {
      return fail("posix_spawn setup", code);
    }
    const std::string memory = std::to_string(options.memoryBytes);
    const std::string cpu = std::to_string(options.cpuSeconds);
    std::string helper = options.helper;
    char* argv[] = {helper.data(),
                    const_cast<char*>("--memory"),
                    const_cast<char*>(memory.c_str()),
                    const_cast<char*>("--cpu"),
                    const_cast<char*>(cpu.c_str()),
                    nullptr};
    pid_t pid = -1;
    code = posix_spawn(&pid, helper.c_str(), &setup.actions, &setup.attributes, argv, environ);
    if (code != 0) {
      return fail(helper, code);
    }
    return std::unique_ptr<Worker>(new Worker(pid, ours.Release()));
  }

  ~Worker() {
    socket_.Reset();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // False when the process has ended since its last page (killed from outside, say).
  bool Alive() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
    }
    return pid_ > 0;
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // One page: kDone with `reply`, or why not. Any failure leaves the worker unusable.
  detail::IoResult Parse(const detail::RequestFrame& request, Clock::time_point deadline,
                         detail::ParseReply& reply) {
    using detail::IoResult;
    if (const IoResult sent = detail::WriteRequestBy(socket_.Get(), request, deadline);
        sent != IoResult::kDone) {
      return sent;
    }
    std::string frame;
    if (const IoResult got =
            detail::ReadFrameBy(socket_.Get(), frame, std::size_t{1} << 20, deadline);
        got != IoResult::kDone) {
      return got;
    }
    auto decoded = detail::DecodeReply(frame);
    if (!decoded) {
      return IoResult::kFailed;
    }
    reply = std::move(*decoded);
    return IoResult::kDone;
  }

 private:
  Worker(pid_t pid, int fd) : pid_(pid), socket_(fd) {}

  pid_t pid_;
  Descriptor socket_;
};

class WorkerExtractor final : public Extractor {
 public:
  explicit WorkerExtractor(WorkerOptions options) : options_(std::move(options)) {}

  bool StartAll(std::string* error) {
    std::size_t count = options_.workers;
    if (count == 0) {
      count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    }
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
    const detail::IoResult result = slot->worker->Parse(message, end, reply);
    if (result != detail::IoResult::kDone || reply.status != detail::ParseStatus::kDone) {
      // Killed at the deadline, out of memory or CPU, or crashed: a fresh worker for the next
      // page, started now so that it is ready when that page comes.
      slot->worker = Worker::Start(options_);
      return ExtractResult{
          result == detail::IoResult::kTimedOut ? ExtractError::kTimeout : ExtractError::kResources,
          {}};
    }
    if (reply.residentBytes > options_.recycleBytes) {
      slot->worker = Worker::Start(options_);
    }
    return ExtractResult{ExtractError::kNone, std::move(reply.extraction)};
  }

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
    freed_.notify_one();
  }

  const WorkerOptions options_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<Slot> slots_;
};

}  // namespace

std::string DefaultParseHelper() {
  // Beside the executable in the build tree; installed, in the private program directory the
  // build was configured with (TOLVANE_PARSE_HELPER_DIR), off PATH.
  const std::filesystem::path installed =
      std::filesystem::path(TOLVANE_PARSE_HELPER_DIR) / "tolvane-resolver-parse";
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = self.parent_path() / "tolvane-resolver-parse";
    if (access(beside.c_str(), X_OK) == 0) {
      return beside.string();
    }
  }
  return installed.string();
}

std::unique_ptr<Extractor> MakeWorkerExtractor(const WorkerOptions& options, std::string* error) {
  WorkerOptions effective = options;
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
