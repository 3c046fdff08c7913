// The level 2 answer cache: what one instance resolved, every instance under the same address
// rule can answer. Keys are the rule's scope and the SHA-256 of the cache key (the page
// address), values StoredAnswer bytes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "redis/redis_client.h"
#include "redis/redis_script.h"

namespace tolvane::resolver {

enum class SharedLookup { kHit, kMiss, kUnavailable };

struct SharedEntry {
  SharedLookup lookup = SharedLookup::kMiss;
  std::string value;                 ///< kHit: the stored bytes
  std::chrono::milliseconds ttl{0};  ///< kHit: how much longer Redis keeps it
};

class SharedAnswerCache {
 public:
  explicit SharedAnswerCache(RedisClient& client);

  /// One round trip: the value and its remaining time. `scope`: the address rule the answers
  /// were found under (none: the space of no rule).
  SharedEntry Find(std::string_view key, std::string_view scope = {}) noexcept;

  /// Keeps `value` for `ttl`; a zero or negative `ttl` keeps nothing. False when Redis is
  /// unavailable.
  bool Store(std::string_view key, std::string_view value, std::chrono::milliseconds ttl,
             std::string_view scope = {}) noexcept;

  /// The Redis key `key` is stored under: "tolvane:1:answer:SCOPE:" and its SHA-256.
  static std::string KeyOf(std::string_view key, std::string_view scope = {}) {
    return SharedKey("answer", scope, key);
  }

 private:
  RedisClient& client_;
  RedisScript find_;
};

/// The entry of a reply of the form {value or nil, PTTL}: what Find's script and the flight's
/// wait return.
SharedEntry EntryOfReply(const RedisReply& reply);

}  // namespace tolvane::resolver
