// One resolution of a page across all instances: the first instance to miss takes a lock in
// Redis (SET NX PX, with a random token) and does the work; the others wait for its answer to
// appear in the shared cache. The lock is a short lease that the holder renews while it
// works, so that the death of its process frees the page within one lease.
//
// The others wait by polling (answer and lock in one script call) rather than by pub/sub: a
// subscription holds a connection of its own in a mode where it can do nothing else, misses
// what was published between the check and the subscribe, and must be re-made after each
// Redis restart; the work waited for is an upstream fetch of hundreds of milliseconds or
// more, so a poll every few tens of milliseconds costs little and adds at most one interval.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "housekeeping/housekeeping.h"
#include "redis/redis_client.h"
#include "redis/redis_script.h"
#include "redis/shared_cache.h"

namespace tolvane::resolver {

struct FlightOptions {
  std::chrono::milliseconds lease{3000};  ///< renewed every third of it while held
  std::chrono::milliseconds poll{25};     ///< between two looks of a waiting instance
};

class SharedFlight {
 public:
  using Clock = std::chrono::steady_clock;

  /// The lock of one page held by this instance; released (if still ours) when destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Release(); }

    [[nodiscard]] bool Held() const { return flight_ != nullptr; }
    /// Deletes the lock if it still holds our token; idempotent.
    void Release() noexcept;

   private:
    friend class SharedFlight;
    SharedFlight* flight_ = nullptr;
    std::string lock_;
    std::string token_;
  };

  enum class Role {
    kLeader,      ///< the lease is ours: do the work, store the answer, release
    kFollower,    ///< another instance works on it: Await its answer
    kUnavailable  ///< Redis is not there: do the work alone
  };

  /// Renews the leases held as a task of `housekeeping`, which must outlive this.
  SharedFlight(RedisClient& client, Housekeeping& housekeeping, FlightOptions options = {});
  /// Stops the renewal; every Lease must be gone by then.
  ~SharedFlight();
  SharedFlight(const SharedFlight&) = delete;
  SharedFlight& operator=(const SharedFlight&) = delete;

  /// Tries to take the lock of `key` (the cache key) within `scope` (the address rule, as in
  /// SharedAnswerCache); on kLeader `lease` holds it.
  Role Claim(std::string_view key, Lease& lease, std::string_view scope = {}) noexcept;

  enum class End {
    kAnswer,      ///< the answer stands in the shared cache
    kLockGone,    ///< the lock is gone without an answer: the holder failed, or died
    kDeadline,    ///< `deadline` came first
    kUnavailable  ///< Redis went away while waiting
  };
  struct Wait {
    End end = End::kDeadline;
    SharedEntry entry;  ///< kAnswer
  };

  /// Waits for the answer of `key` within `scope` until `deadline`.
  Wait Await(std::string_view key, Clock::time_point deadline,
             std::string_view scope = {}) noexcept;

  /// The Redis key of `key`'s lock: "tolvane:1:lock:SCOPE:" and its SHA-256.
  static std::string LockOf(std::string_view key, std::string_view scope = {}) {
    return SharedKey("lock", scope, key);
  }

 private:
  Housekeeping::Next Renew();
  void Forget(const std::string& lock);

  RedisClient& client_;
  const FlightOptions options_;
  RedisScript release_;
  RedisScript extend_;
  RedisScript look_;

  std::mutex mutex_;
  std::map<std::string, std::string> held_;       // lock key -> token
  std::unique_ptr<Housekeeping::Task> renewing_;  // last: stopped before the rest goes
};

}  // namespace tolvane::resolver
