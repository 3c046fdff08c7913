#include "resolver_process_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::gtk {
namespace {

using Clock = std::chrono::steady_clock;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// True when something accepts a connection on 127.0.0.1:port. Loopback answers a connect at
// once, accepted or refused; the bound only covers a listener whose backlog is full.
bool Answers(std::uint16_t port) {
  const UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) {
    return false;
  }
  pollfd wait{s.get(), POLLOUT, 0};
  if (poll(&wait, 1, 1000) != 1) {
    return false;
  }
  int error = 0;
  socklen_t size = sizeof error;
  return getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

std::string BesideThisProgram(const char* name) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : (self.parent_path() / name).string();
}

// The user's own lock file: in the runtime directory, which only the user can write, or else
// in /tmp under the user's id, never through a link someone else left there.
UniqueFd OpenStartLock(std::uint16_t port) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string name = "tolvane-resolver-" + std::to_string(port) + ".lock";
  std::string path;
  if (runtime != nullptr && runtime[0] == '/') {
    path = std::string(runtime) + "/" + name;
  } else {
    path = "/tmp/tolvane-" + std::to_string(getuid()) + "-" + name;
  }
  return UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

// Waits for the lock until `until`, looking at `stop` in between. Without a lock file the
// start goes on unguarded: the second resolver then finds the port taken and ends.
bool Lock(const UniqueFd& lock, Clock::time_point until, const std::stop_token& stop) {
  if (lock.get() < 0) {
    return true;
  }
  while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return true;
    }
    if (stop.stop_requested() || Clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Starts `argv` as a grandchild in a session of its own, so that it outlives this program and
// is reaped by init, never left a zombie of ours. Only async-signal-safe calls after fork: the
// program has threads. Gives the grandchild's pid, or -1.
pid_t StartDetached(std::vector<char*>& argv) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return -1;
  }
  const UniqueFd readEnd(pipeFds[0]);
  const pid_t child = fork();
  if (child < 0) {
    close(pipeFds[1]);
    return -1;
  }
  if (child == 0) {
    setsid();
    const pid_t grandchild = fork();
    if (grandchild != 0) {
      if (grandchild > 0) {
        (void)!write(pipeFds[1], &grandchild, sizeof grandchild);
      }
      _exit(0);
    }
    // The resolver's own signal state, not whatever the toolkit set up.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    if (chdir("/") != 0) {
      _exit(127);
    }
    // No descriptor of the window (the display, the browser's sockets) goes with it; the
    // pipe's write end is close-on-exec.
    syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  pid_t grandchild = -1;
  if (read(readEnd.get(), &grandchild, sizeof grandchild) != sizeof grandchild) {
    grandchild = -1;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return grandchild;
}

}  // namespace

NativeResolverProcess::NativeResolverProcess(std::string program)
    : program_(program.empty() ? BesideThisProgram("tolvane-resolver") : std::move(program)) {}

bool NativeResolverProcess::EnsureRunning(std::uint16_t port, std::stop_token stop) {
  if (Answers(port)) {
    return true;
  }
  if (program_.empty() || access(program_.c_str(), X_OK) != 0) {
    if (!saidMissing_) {
      saidMissing_ = true;
      std::fprintf(stderr, "tolvane: nothing answers on 127.0.0.1:%u and there is no %s to start\n",
                   port, program_.empty() ? "tolvane-resolver" : program_.c_str());
    }
    return false;
  }
  const auto until = Clock::now() + std::chrono::milliseconds(kStartBoundMs);
  const UniqueFd lock = OpenStartLock(port);
  if (!Lock(lock, until, stop)) {
    return Answers(port);
  }
  if (Answers(port)) {
    return true;  // another window started it while this one waited for the lock
  }

  std::string listen = "127.0.0.1:" + std::to_string(port);
  std::string idle = std::to_string(kIdleExitSeconds);
  std::string listenFlag = "--listen";
  std::string idleFlag = "--exit-after-idle";
  std::vector<char*> argv = {program_.data(), listenFlag.data(), listen.data(),
                             idleFlag.data(), idle.data(),       nullptr};
  const pid_t pid = StartDetached(argv);
  if (pid <= 0) {
    std::fprintf(stderr, "tolvane: could not start %s\n", program_.c_str());
    return false;
  }
  // Held until the resolver answers, so that a second window finds it answering.
  while (!Answers(port)) {
    if (kill(pid, 0) != 0 && errno == ESRCH) {
      std::fprintf(stderr, "tolvane: %s ended before it answered on %s\n", program_.c_str(),
                   listen.c_str());
      return Answers(port);
    }
    if (stop.stop_requested() || Clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

}  // namespace tolvane::gtk
