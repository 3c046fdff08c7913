// A Lua script run by its SHA-1 (EVALSHA), sent whole only when Redis does not know it yet
// (after a restart or SCRIPT FLUSH).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/redis_client.h"

namespace tolvane::resolver {

class RedisScript {
 public:
  explicit RedisScript(std::string body);

  /// Nothing when Redis is unavailable; an error reply is an answer.
  std::optional<RedisReply> Run(RedisClient& client, const std::vector<std::string_view>& keys,
                                const std::vector<std::string_view>& arguments) const noexcept;

 private:
  std::string body_;
  std::string sha1_;
};

/// Lower-case hex of the SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);

/// The Redis key of `text` in `space` ("answer", "lock", "rate"): "tolvane:1:SPACE:" and the
/// SHA-256 of `text`, so that no page address or client address stands in a key in the clear.
std::string SharedKey(std::string_view space, std::string_view text);

/// The same in the part of `space` kept for one address rule: "tolvane:1:SPACE:SCOPE:" and the
/// SHA-256 of `text` (`scope` empty: SharedKey(space, text)).
std::string SharedKey(std::string_view space, std::string_view scope, std::string_view text);

}  // namespace tolvane::resolver
