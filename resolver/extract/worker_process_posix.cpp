// Parse workers on POSIX systems: posix_spawn with a socket pair, the worker setting its own
// rlimits (parse_worker_posix.cpp), poll for the deadlines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "extract/worker_process.h"

extern char** environ;

namespace tolvane::resolver {
namespace detail {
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

int PollTimeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
}

IoResult WaitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    if (Clock::now() >= deadline) {
      return IoResult::kTimedOut;
    }
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, PollTimeout(deadline));
    if (ready > 0) {
      return IoResult::kDone;
    }
    if (ready < 0 && errno != EINTR) {
      return IoResult::kFailed;
    }
  }
}

// One worker process and the resolver's end of its socket; killed and reaped with the object.
class PosixWorker final : public WorkerProcess {
 public:
  PosixWorker(pid_t pid, int fd) : pid_(pid), socket_(fd) {}

  ~PosixWorker() override {
    socket_.Reset();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  PosixWorker(const PosixWorker&) = delete;
  PosixWorker& operator=(const PosixWorker&) = delete;

  bool Alive() override {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
    }
    return pid_ > 0;
  }

  // The worker moves its own RLIMIT_CPU on per page.
  void BeginPage() override {}

  IoResult SendBy(std::string_view bytes, Clock::time_point deadline) override {
    const int fd = socket_.Get();
    while (!bytes.empty()) {
      const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) {
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (const IoResult waited = WaitFor(fd, POLLOUT, deadline); waited != IoResult::kDone) {
          return waited;
        }
        continue;
      }
      return IoResult::kFailed;
    }
    return IoResult::kDone;
  }

  IoResult ReceiveBy(char* data, std::size_t size, Clock::time_point deadline) override {
    const int fd = socket_.Get();
    while (size > 0) {
      const ssize_t got = recv(fd, data, size, MSG_DONTWAIT);
      if (got > 0) {
        data += got;
        size -= static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (const IoResult waited = WaitFor(fd, POLLIN, deadline); waited != IoResult::kDone) {
          return waited;
        }
        continue;
      }
      return IoResult::kFailed;  // end of stream: the worker died
    }
    return IoResult::kDone;
  }

 private:
  pid_t pid_;
  Descriptor socket_;
};

}  // namespace

std::unique_ptr<WorkerProcess> WorkerProcess::Start(const WorkerOptions& options,
                                                    std::string* error) {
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
    code = posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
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
  return std::make_unique<PosixWorker>(pid, ours.Release());
}

}  // namespace detail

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

}  // namespace tolvane::resolver
