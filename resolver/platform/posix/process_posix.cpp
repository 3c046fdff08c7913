/*
 * Answers the service's questions to a POSIX system through direct system calls, and reports
 * failure by return value or text rather than by throwing errors of its own. Two calls depend on
 * timing: HandedListeners consumes environment variables, so only its first call can find sockets,
 * and BlockStopSignals covers only threads started after it. Descriptors from HandedListeners are
 * unchecked until HandedListenerFamily looks at each one.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/process.h"

namespace tolvane::resolver {

std::vector<int> HandedListeners() {
  constexpr int kFirst = 3;  // SD_LISTEN_FDS_START
  // The whole text must be a number: "3" gives 3, while "3x", an empty text or an unset variable
  // gives -1, which both checks below refuse.
  const auto number = [](const char* text) {
    long value = -1;
    if (text != nullptr) {
      const std::string_view view(text);
      const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
      if (error != std::errc() || end != view.data() + view.size()) {
        value = -1;
      }
    }
    return value;
  };
  const long forPid = number(std::getenv("LISTEN_PID"));
  const long count = number(std::getenv("LISTEN_FDS"));
  // The variables go before the pid check, so children do not see them even when they were meant
  // for another process. unsetenv changes state shared by all threads, so call this before others
  // use the environment.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  std::vector<int> sockets;
  // An upper bound on the count keeps the cast to int and the sum below in range.
  if (forPid != static_cast<long>(getpid()) || count < 1 || count > 1024) {
    return sockets;
  }
  // With LISTEN_FDS=2 this yields descriptors 3 and 4. One that is not open is still returned, and
  // HandedListenerFamily then gives the reason.
  for (int fd = kFirst; fd < kFirst + static_cast<int>(count); ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) {
      fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    sockets.push_back(fd);
  }
  return sockets;
}

std::optional<int> HandedListenerFamily(int fd, std::string* why) {
  // A listening TCP socket, as a ListenStream= of IPv4 or IPv6 gives: anything else (a Unix
  // socket, a datagram socket) the server could not serve.
  int type = 0;
  int listening = 0;
  socklen_t size = sizeof type;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    *why = "descriptor " + std::to_string(fd) + " is no socket: " + std::strerror(errno);
    return std::nullopt;
  }
  // getsockopt overwrites the size with the length it wrote, so it is set again for the next
  // option.
  size = sizeof listening;
  // SO_ACCEPTCONN tells a socket on which listen() was called from one that is merely bound or
  // connected.
  if (type != SOCK_STREAM || (local.ss_family != AF_INET && local.ss_family != AF_INET6) ||
      getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
    *why = "descriptor " + std::to_string(fd) + " is no listening TCP socket of IPv4 or IPv6";
    return std::nullopt;
  }
  return local.ss_family;
}

void PrepareListener(std::uintptr_t socket) {
  // SO_REUSEADDR here only lets the address be bound while old connections are in TIME_WAIT;
  // a second listener on it is still refused.
  const int on = 1;
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

std::optional<std::string> RaiseOpenFilesLimit(std::size_t connections) {
  // Each connection is a descriptor, each upstream fetch one or two more: the common soft
  // limit of 1024 would end accepting before the connection limit is reached.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::string("cannot read the open files limit: ") + std::strerror(errno);
  }
  // For 1000 connections this asks for 2512 descriptors; the 512 leaves room for everything else
  // the process opens.
  const rlim_t want = static_cast<rlim_t>(connections) * 2 + 512;
  if (limit.rlim_cur >= want) {
    return std::nullopt;
  }
  // Only the soft limit changes, capped at the hard one: wanting 2512 under a hard limit of 2048
  // sets 2048, and the shortfall is reported below although the raise stays in force.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return "cannot raise the open files limit to " + std::to_string(limit.rlim_cur) + ": " +
           std::strerror(errno);
  }
  if (limit.rlim_cur < want) {
    return "open files are limited to " + std::to_string(limit.rlim_cur) + " (the hard limit), " +
           "fewer than --max-connections needs (" + std::to_string(want) + ")";
  }
  return std::nullopt;
}

void BlockStopSignals() {
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  // A new thread inherits its creator's mask, so a thread already running would still take these
  // signals.
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
}

std::vector<int> StopSignals() {
  return {SIGTERM, SIGINT};
}

std::string SignalName(int signal) {
  // sigabbrev_np gives "TERM" for SIGTERM and null for a number it does not know.
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

static_assert(kWholeStderrWrite <= PIPE_BUF);

std::size_t WriteStderr(const char* bytes, std::size_t size) {
  while (true) {
    // A short count is returned as it is; writing the remainder is left to the caller.
    const ssize_t written = ::write(STDERR_FILENO, bytes, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    return written > 0 ? static_cast<std::size_t>(written) : 0;
  }
}

bool CanRun(const std::string& program, std::string* why) {
  // access() takes a path and does not search PATH, so a bare name means a file in the working
  // directory.
  if (access(program.c_str(), X_OK) == 0) {
    return true;
  }
  *why = std::strerror(errno);
  return false;
}

}  // namespace tolvane::resolver
