// A real redis-server for one test: on a free loopback port and a Unix socket in a temporary
// folder of its own, no persistence; killed, paused and restarted on the same addresses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::testing {

class RedisServer {
 public:
  RedisServer();  // starts it; throws std::runtime_error when it does not come up in time
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string Url() const;  // redis://127.0.0.1:PORT/0
  [[nodiscard]] const std::string& Socket() const { return socket_; }

  void Kill();    // SIGKILL, and reaped
  void Start();   // again, on the same port and socket
  void Pause();   // SIGSTOP: connections stay open, nothing answers
  void Resume();  // SIGCONT

 private:
  std::string folder_;
  std::string socket_;
  int port_ = 0;
  pid_t pid_ = -1;
};

/// A loopback port that was free a moment ago (bound to 0, then closed).
int FreeLoopbackPort();

/// Collects the lines a RedisClient logs, for checking what was said and how often.
class LogLines {
 public:
  void Add(const std::string& line);
  [[nodiscard]] int Count(const std::string& part) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

/// Polls `condition` every 20 ms until it holds or `timeout` passes.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tolvane::testing
