// Where the shared Redis is: redis://HOST:PORT/DB or a Unix socket path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::resolver {

struct RedisAddress {
  std::string host;  ///< empty for a Unix socket
  int port = 6379;
  std::string socketPath;  ///< empty for TCP
  int database = 0;
  std::string password;  ///< AUTH before anything else when not empty

  /// "redis://HOST:PORT/DB" or "unix:PATH?db=N", without the password, for the log.
  [[nodiscard]] std::string Describe() const;
};

/// Reads "redis://HOST[:PORT][/DB]" (HOST a name, an IPv4 address or "[IPv6]"; an optional
/// ":PASSWORD@" before it), "unix:PATH[?db=N]", "unix://PATH[?db=N]" or an absolute PATH.
/// Nothing, with the reason in `error`, for anything else.
std::optional<RedisAddress> ParseRedisAddress(std::string_view text, std::string* error);

}  // namespace tolvane::resolver
