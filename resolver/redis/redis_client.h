// A Redis client for many worker threads that never lets Redis fail a request: every call has
// a deadline, and while Redis is down, slow or restarting, calls answer "unavailable" at once
// so that the caller goes on with its own state. A task on the housekeeping thread reconnects
// with backoff.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "housekeeping/housekeeping.h"
#include "redis/redis_address.h"

namespace tolvane::resolver {

struct RedisOptions {
  std::chrono::milliseconds connectTimeout{250};
  std::chrono::milliseconds commandTimeout{250};  ///< for sending one command and its reply
  std::chrono::milliseconds retryFirst{100};      ///< the first reconnect after a failure
  std::chrono::milliseconds retryMost{5000};      ///< the backoff doubles up to this
  std::size_t connections = 16;                   ///< open at most; more callers wait
  /// Told of each change of availability, in order, on the thread that saw it (metrics). Must
  /// not throw, and must not call the client.
  std::function<void(bool available)> availabilityChanged;
  /// Where the two availability lines go; stderr when empty.
  std::function<void(const std::string& line)> log;
};

struct RedisReply {
  enum class Type { kNil, kString, kInteger, kArray, kStatus, kError };
  Type type = Type::kNil;
  std::string text;  ///< kString, kStatus and kError
  long long integer = 0;
  std::vector<RedisReply> elements;  ///< kArray
};

namespace detail {
struct RedisConnection;
}

class RedisClient {
 public:
  /// Connects once right away (within the connect timeout); when that fails the client starts
  /// unavailable and reconnects as a task of `housekeeping` (which must outlive it). Sets
  /// SIGPIPE to be ignored when it has its default action: hiredis writes with write(2), and a
  /// Redis that went away must not end the process.
  RedisClient(RedisAddress address, Housekeeping& housekeeping, RedisOptions options = {});
  /// Stops the reconnecting and closes the connections; calls must have returned.
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  /// Runs one command (binary-safe arguments). Nothing when Redis is unavailable: down, not
  /// answering within the command timeout, or every connection busy past that time. An error
  /// reply of Redis (kError) is an answer, not unavailability. Never throws.
  std::optional<RedisReply> Command(const std::vector<std::string_view>& arguments) noexcept;

  [[nodiscard]] bool Available() const noexcept {
    return available_.load(std::memory_order_acquire);
  }
  [[nodiscard]] const RedisAddress& Address() const { return address_; }

 private:
  using Connection = std::unique_ptr<detail::RedisConnection>;

  Connection Connect(std::string* error) const;
  // A connection of the pool for one command: an idle one, a new one while fewer than
  // `connections` are open, or one given back within the command timeout; null otherwise.
  Connection Borrow();
  // Back to the pool, unless it is from before the last outage.
  void GiveBack(Connection connection);
  void MarkDown(std::uint64_t generation, const std::string& why);
  void MarkUp(Connection connection);
  // One step of the reconnecting task: the wait after an outage, then one attempt.
  Housekeeping::Next Reconnect();
  void Say(const std::string& line) const;

  const RedisAddress address_;
  const RedisOptions options_;
  std::atomic<bool> available_{false};

  std::mutex mutex_;
  std::condition_variable returned_;  // a connection came back to the pool
  std::vector<Connection> idle_;
  std::size_t open_ = 0;          // idle and lent out
  std::uint64_t generation_ = 1;  // bumped when Redis goes down: older connections are void
  bool everAvailable_ = false;
  // The reconnecting task's own: touched on the housekeeping thread only.
  bool waited_ = false;  // the wait before the next attempt is over
  std::chrono::milliseconds backoff_{0};
  std::unique_ptr<Housekeeping::Task> reconnecting_;  // last: stopped before the rest goes
};

}  // namespace tolvane::resolver
