/*
 * Runs a redis-server child process for a test and keeps a thread-safe list of log lines to count
 * in. The constructor settles the folder, socket path and port once, then calls Start, which
 * forks, execs and polls the Unix socket until a PING is answered. Kill ends and reaps the process
 * but leaves folder and port alone, so a later Start comes up on the same addresses. The process
 * id is the shared state: above zero means there is a child to signal and reap.
 */
#include "redis_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace tolvane::testing {
namespace {

bool Answers(const std::string& socketPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed struct and the size less one keep the path null-terminated; a longer path is cut.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (ok) {
    const char ping[] = "PING\r\n";
    char reply[16] = {};
    timeval timeout{1, 0};
    // Bounds the read to one second, since WaitFor checks its deadline only between calls and a
    // silent server would otherwise block it.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ok = write(fd, ping, sizeof ping - 1) == static_cast<ssize_t>(sizeof ping - 1) &&
         read(fd, reply, sizeof reply - 1) > 0 && std::string(reply).starts_with("+PONG");
  }
  close(fd);
  return ok;
}

}  // namespace

// The zeroed address asks for port 0, so the kernel picks one, and getsockname writes that choice
// back into `address`.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

RedisServer::RedisServer() {
  // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-redis-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  folder_ = pattern;
  socket_ = folder_ + "/redis.sock";
  port_ = FreeLoopbackPort();
  Start();
}

RedisServer::~RedisServer() {
  if (pid_ > 0) {
    // A paused child would not act on SIGTERM until continued, and waitpid would block.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string RedisServer::Url() const {
  return "redis://127.0.0.1:" + std::to_string(port_) + "/0";
}

void RedisServer::Start() {
  const std::string port = std::to_string(port_);
  std::vector<std::string> arguments = {TOLVANE_REDIS_SERVER,
                                        "--port",
                                        port,
                                        "--bind",
                                        "127.0.0.1",
                                        "--unixsocket",
                                        socket_,
                                        "--unixsocketperm",
                                        "700",
                                        "--dir",
                                        folder_,
                                        "--save",
                                        "",
                                        "--appendonly",
                                        "no",
                                        "--daemonize",
                                        "no",
                                        "--loglevel",
                                        "warning",
                                        "--logfile",
                                        folder_ + "/redis.log"};
  // These pointers refer into `arguments`, which must stay unchanged until execv.
  std::vector<char*> argv;
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers inherited
    // from the test process.
    _exit(127);
  }
  if (!WaitFor([&] { return Answers(socket_); }, std::chrono::seconds(10))) {
    throw std::runtime_error("redis-server did not come up");
  }
}

void RedisServer::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Keeps the destructor and a second Kill from signalling a reaped process id.
    pid_ = -1;
  }
  std::error_code ignored;
  // A process ended by SIGKILL cannot remove its own socket file.
  std::filesystem::remove(socket_, ignored);
}

void RedisServer::Pause() {
  kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  kill(pid_, SIGCONT);
}

void LogLines::Add(const std::string& line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
}

// Counts matching lines, not occurrences: a line holding `part` twice adds one.
int LogLines::Count(const std::string& part) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

}  // namespace tolvane::testing
