/*
 * Lets one instance work on a key while the others wait for its answer. Claim takes a lock in
 * Redis that expires by itself, Renew extends the locks in held_ from the housekeeping thread, and
 * a Lease gives its lock back through Release. Await polls for the answer and stops early when the
 * lock is gone. The random token stored in the lock proves ownership, and mutex_ guards held_,
 * which callers and the housekeeping thread share.
 */
#include "redis/shared_flight.h"

#include <openssl/rand.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane::resolver {
namespace {

// 128 random bits: two instances (or one instance before and after a restart) never draw the
// same token, so a late release cannot delete a lock another holder has since taken.
std::string NewToken() {
  unsigned char bytes[16];
  // Without random bytes the token is empty, and Claim reports kUnavailable before it sends
  // anything.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0x0f];
  }
  return token;
}

// Comparing and deleting happen in one script: between separate commands the lock could expire and
// be taken by another holder, whose lock would then be deleted.
constexpr const char* kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";
constexpr const char* kExtend =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end return 0";
// The answer with its time left, and whether the lock still stands.
constexpr const char* kLook =
    "return {redis.call('GET', KEYS[1]), redis.call('PTTL', KEYS[1]), "
    "redis.call('EXISTS', KEYS[2])}";

}  // namespace

// The source is left with a null flight_, which makes its Release do nothing, so one lock has one
// owner.
SharedFlight::Lease::Lease(Lease&& other) noexcept
    : flight_(std::exchange(other.flight_, nullptr)),
      lock_(std::move(other.lock_)),
      token_(std::move(other.token_)) {}

SharedFlight::Lease& SharedFlight::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given back first; overwriting its token would leave it in held_,
    // renewed on and on.
    Release();
    flight_ = std::exchange(other.flight_, nullptr);
    lock_ = std::move(other.lock_);
    token_ = std::move(other.token_);
  }
  return *this;
}

void SharedFlight::Lease::Release() noexcept {
  if (flight_ == nullptr) {
    return;
  }
  // Taken out of held_ before the delete, so that later runs of Renew leave it alone. A run
  // already working from its copy finds no matching token and changes nothing.
  flight_->Forget(lock_);
  // Unavailable: the lease runs out by itself.
  flight_->release_.Run(flight_->client_, {lock_}, {token_});
  flight_ = nullptr;
}

namespace {

// A third of the lease leaves room for a renewal to fail and the next to come in time: 3000 ms
// gives 1000. The floor covers tiny leases, as 2 / 3 is 0.
Housekeeping::Next RenewalInterval(const FlightOptions& options) {
  return std::max<Housekeeping::Next>(options.lease / 3, std::chrono::milliseconds(1));
}

}  // namespace

SharedFlight::SharedFlight(RedisClient& client, Housekeeping& housekeeping, FlightOptions options)
    : client_(client),
      options_(options),
      release_(kRelease),
      extend_(kExtend),
      look_(kLook),
      renewing_(housekeeping.Every(RenewalInterval(options_), [this] { return Renew(); })) {}

SharedFlight::~SharedFlight() {
  // Renew uses the client, the script and held_, so its task is ended before the members go.
  renewing_.reset();
}

SharedFlight::Role SharedFlight::Claim(std::string_view key, Lease& lease,
                                       std::string_view scope) noexcept {
  // A Lease holds one lock at most, and it stays empty unless this claim makes the caller the
  // leader.
  lease.Release();
  try {
    auto token = NewToken();
    if (token.empty()) {
      return Role::kUnavailable;
    }
    auto lock = LockOf(key, scope);
    const auto milliseconds = std::to_string(options_.lease.count());
    // NX and PX in one command take the lock and set its expiry together, so an instance that dies
    // right after cannot leave a lock that stands forever.
    const auto reply = client_.Command({"SET", lock, token, "NX", "PX", milliseconds});
    if (!reply || reply->type == RedisReply::Type::kError) {
      return Role::kUnavailable;
    }
    // With NX, nil means that the key exists: someone else holds the lock.
    if (reply->type == RedisReply::Type::kNil) {
      return Role::kFollower;
    }
    {
      std::lock_guard guard(mutex_);
      // From here on Renew extends the lock, until Release forgets it.
      held_[lock] = token;
    }
    lease.flight_ = this;
    lease.lock_ = std::move(lock);
    lease.token_ = std::move(token);
    return Role::kLeader;
  } catch (...) {
    return Role::kUnavailable;
  }
}

SharedFlight::Wait SharedFlight::Await(std::string_view key, Clock::time_point deadline,
                                       std::string_view scope) noexcept {
  try {
    const auto answer = SharedAnswerCache::KeyOf(key, scope);
    const auto lock = LockOf(key, scope);
    while (true) {
      // The answer and the lock are read in one script. Read apart, a leader that stores its
      // answer and releases in between would look like one that gave up.
      const auto reply = look_.Run(client_, {answer, lock}, {});
      if (!reply || reply->type != RedisReply::Type::kArray || reply->elements.size() != 3) {
        return Wait{End::kUnavailable, {}};
      }
      auto entry = EntryOfReply(*reply);
      // The answer is checked before the lock, since it counts even when the lock is already gone.
      if (entry.lookup == SharedLookup::kHit) {
        return Wait{End::kAnswer, std::move(entry)};
      }
      if (reply->elements[2].integer == 0) {
        return Wait{End::kLockGone, {}};
      }
      const auto now = Clock::now();
      // Checked after the look, so even a deadline already past gets one look at Redis.
      if (now >= deadline) {
        return Wait{End::kDeadline, {}};
      }
      // The sleep is cut to the time left: with a poll of 50 ms and 20 ms to go it sleeps 20, then
      // looks a last time.
      std::this_thread::sleep_for(std::min<Clock::duration>(options_.poll, deadline - now));
    }
  } catch (...) {
    return Wait{End::kUnavailable, {}};
  }
}

void SharedFlight::Forget(const std::string& lock) {
  std::lock_guard guard(mutex_);
  held_.erase(lock);
}

// A round trip per lease held, each bounded by the client's command timeout; a Redis that is
// down answers at once, so the housekeeping thread is never held for long.
Housekeeping::Next SharedFlight::Renew() {
  const auto milliseconds = std::to_string(options_.lease.count());
  std::vector<std::pair<std::string, std::string>> held;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the round trips run without the lock, and Claim and Forget need not wait for
    // Redis.
    held.assign(held_.begin(), held_.end());
  }
  for (const auto& [key, token] : held) {
    extend_.Run(client_, {key}, {token, milliseconds});
  }
  return RenewalInterval(options_);
}

}  // namespace tolvane::resolver
