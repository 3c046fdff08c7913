// The service tests' tools: child processes (the real resolver, the loopback origin) and a
// raw HTTP/1.0 client that sends request targets byte for byte.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_answer.h"

extern char** environ;

namespace tolvane::resolver::testing {

/// A child process with its stdout on a pipe and its stderr in a file; killed when dropped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    char pattern[] = "/tmp/tolvane-resolver-test-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) {
      throw std::runtime_error("mkstemp");
    }
    close(fd);
    stderrPath_ = pattern;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    out_ = pipeFds[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    unlink(stderrPath_.c_str());
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// The next line of stdout, or "" when none comes within 20 s.
  std::string ReadLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        continue;
      }
      char c;
      if (read(out_, &c, 1) != 1) {
        break;
      }
      if (c == '\n') {
        return line;
      }
      line.push_back(c);
    }
    return line;
  }

  /// The port at the end of the first stdout line ("listening on 127.0.0.1:PORT", "port N").
  int ReadPort() {
    const std::string line = ReadLine();
    const std::size_t at = line.find_last_of(": ");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 1);
  }

  void Signal(int signal) { kill(pid_, signal); }
  [[nodiscard]] pid_t Pid() const { return pid_; }

  /// Waits at most `limit` for the exit (a hang guard) and gives the exit code; -2 when it had
  /// not exited by then (it is killed), -1 for a death by signal.
  int WaitWithin(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return -2;  // the destructor kills it
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  /// Waits for the exit and gives the exit code (-1 for a death by signal).
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Stderr() const {
    std::ifstream in(stderrPath_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string stderrPath_;
};

using Response = HttpAnswer;

/// Sends `request` as it stands to 127.0.0.1:`port` and reads the answer to its end.
inline Response Send(int port, const std::string& request) {
  Response response;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return response;
  }
  SendAll(fd, request);
  std::string raw;
  char buffer[65536];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (!ReadHttpHead(raw, headEnd, response)) {
    return response;
  }
  response.body = raw.substr(headEnd + 4);
  return response;
}

/// Sends "GET `target` HTTP/1.0" to 127.0.0.1:`port` and reads the answer to its end.
inline Response Get(int port, const std::string& target) {
  return Send(
      port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
}

}  // namespace tolvane::resolver::testing
