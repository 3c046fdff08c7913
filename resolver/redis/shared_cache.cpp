/*
 * Stores and reads shared answers in Redis, each under a hashed key with an expiry.
 */
#include "redis/shared_cache.h"

namespace tolvane::resolver {

// Anything but an array that starts with a string is a miss, error replies included: {"abc", 1500}
// is a hit with 1500 ms left, {nil, -2} a miss. More than two elements are accepted because the
// flight's wait adds a third.
SharedEntry EntryOfReply(const RedisReply& reply) {
  SharedEntry entry;
  if (reply.type != RedisReply::Type::kArray || reply.elements.size() < 2 ||
      reply.elements[0].type != RedisReply::Type::kString) {
    return entry;
  }
  entry.lookup = SharedLookup::kHit;
  entry.value = reply.elements[0].text;
  // PTTL is -1 for a key without expiry (written by hand): it is good for a full TTL of ours,
  // which the caller caps anyway.
  entry.ttl = std::chrono::milliseconds(
      reply.elements[1].type == RedisReply::Type::kInteger ? reply.elements[1].integer : 0);
  return entry;
}

// One script reads both, so the time left belongs to the value returned; with two commands the key
// could expire or be replaced in between.
SharedAnswerCache::SharedAnswerCache(RedisClient& client)
    : client_(client), find_("return {redis.call('GET', KEYS[1]), redis.call('PTTL', KEYS[1])}") {}

SharedEntry SharedAnswerCache::Find(std::string_view key, std::string_view scope) noexcept {
  try {
    const auto name = KeyOf(key, scope);
    const auto reply = find_.Run(client_, {name}, {});
    if (!reply) {
      return SharedEntry{SharedLookup::kUnavailable, {}, {}};
    }
    return EntryOfReply(*reply);
  } catch (...) {
    return SharedEntry{SharedLookup::kUnavailable, {}, {}};
  }
}

bool SharedAnswerCache::Store(std::string_view key, std::string_view value,
                              std::chrono::milliseconds ttl, std::string_view scope) noexcept {
  // Redis refuses a PX of zero or less with an error. Nothing was to be kept, so this counts as
  // success.
  if (ttl.count() <= 0) {
    return true;
  }
  try {
    const auto name = KeyOf(key, scope);
    const auto milliseconds = std::to_string(ttl.count());
    const auto reply = client_.Command({"SET", name, value, "PX", milliseconds});
    // SET answers with a status when the value is stored; an error reply gives false just as no
    // reply does.
    return reply && reply->type == RedisReply::Type::kStatus;
  } catch (...) {
    return false;
  }
}

}  // namespace tolvane::resolver
