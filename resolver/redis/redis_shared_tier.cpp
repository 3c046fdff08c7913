/*
 * Joins the answer cache and the lock-based flight into the one interface the service uses. Pages
 * go down as a key and a scope, answers are encoded on the way in and decoded on the way out, and
 * failures of Redis or of memory turn into a miss or into working alone.
 */
#include "redis/redis_shared_tier.h"

#include "redis/shared_cache.h"
#include "redis/stored_answer.h"

namespace tolvane::resolver {
namespace {

// Shared by Find and Await. A miss, an unavailable Redis and a value that cannot be decoded all
// come out as nothing, so the caller has one case to handle: resolve the page itself.
std::optional<SharedTier::Hit> HitOf(const SharedEntry& entry) noexcept {
  if (entry.lookup != SharedLookup::kHit) {
    return std::nullopt;
  }
  try {
    auto stored = DecodeAnswer(entry.value);
    if (!stored) {
      return std::nullopt;  // another version's value, or no resolver's: a miss
    }
    return SharedTier::Hit{std::move(*stored), entry.ttl};
  } catch (...) {
    return std::nullopt;  // no memory to read it: a miss
  }
}

// Holds the flight's lease behind the service's own Lease type, so the caller can keep it without
// knowing about Redis.
class RedisLease final : public SharedTier::Lease {
 public:
  explicit RedisLease(SharedFlight::Lease lease) : lease_(std::move(lease)) {}

 private:
  SharedFlight::Lease lease_;
};

class RedisSharedTier final : public SharedTier {
 public:
  RedisSharedTier(RedisClient& client, Housekeeping& housekeeping, FlightOptions options)
      : cache_(client), flight_(client, housekeeping, options) {}

  std::optional<Hit> Find(const SharedPage& page) noexcept override {
    return HitOf(cache_.Find(page.page, page.scope));
  }

  // The old lease goes first, so `lease` is set on return only for kLeader. An unavailable Redis
  // gives kAlone: the caller does the work without a lock.
  Role Claim(const SharedPage& page, std::unique_ptr<Lease>& lease) noexcept override {
    lease.reset();
    try {
      SharedFlight::Lease held;
      switch (flight_.Claim(page.page, held, page.scope)) {
        case SharedFlight::Role::kLeader:
          lease = std::make_unique<RedisLease>(std::move(held));
          return Role::kLeader;
        case SharedFlight::Role::kFollower:
          return Role::kFollower;
        case SharedFlight::Role::kUnavailable:
          break;
      }
    } catch (...) {
      // No memory for the lease: the lock runs out by itself; this instance works alone.
    }
    return Role::kAlone;
  }

  std::optional<Hit> Await(const SharedPage& page, Clock::time_point deadline) noexcept override {
    const auto wait = flight_.Await(page.page, deadline, page.scope);
    // A lock that is gone, a passed deadline and an unavailable Redis look the same to the caller:
    // no answer came.
    if (wait.end != SharedFlight::End::kAnswer) {
      return std::nullopt;
    }
    return HitOf(wait.entry);
  }

  // The outcome of the cache's Store is dropped, since sharing an answer is an extra for the other
  // instances.
  void Store(const SharedPage& page, const SharedAnswer& answer,
             std::chrono::milliseconds ttl) noexcept override {
    try {
      cache_.Store(page.page, EncodeAnswer(answer), ttl, page.scope);
    } catch (...) {
      // No memory to encode it: the others resolve it themselves.
    }
  }

 private:
  SharedAnswerCache cache_;
  SharedFlight flight_;
};

}  // namespace

std::unique_ptr<SharedTier> MakeRedisSharedTier(RedisClient& client, Housekeeping& housekeeping,
                                                FlightOptions options) {
  return std::make_unique<RedisSharedTier>(client, housekeeping, options);
}

}  // namespace tolvane::resolver
