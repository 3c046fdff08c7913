#include "redis/redis_address.h"

#include <algorithm>
#include <charconv>

namespace tolvane::resolver {
namespace {

// Accepts a whole decimal number from 0 to `most`, inclusive. "12a" leaves text unread, "-1"
// parses but is below zero, and a value too large for int is reported by from_chars; all give
// nothing.
std::optional<int> Number(std::string_view digits, int most) {
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || value < 0 ||
      value > most) {
    return std::nullopt;
  }
  return value;
}

// Returns the empty result so that a caller can report and leave in one statement. The message is
// dropped when no error string was passed, and on success that string is left untouched.
std::optional<RedisAddress> Fail(std::string* error, std::string why) {
  if (error != nullptr) {
    *error = std::move(why);
  }
  return std::nullopt;
}

// True for empty text, so the caller checks for that itself.
bool HostCharacters(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

}  // namespace

// Leaves out the password. An IPv6 host is stored without brackets and gets them back here, as the
// port's colon would otherwise be ambiguous. A socket shows its database only when it is not 0, as
// in "unix:/run/r.sock?db=2".
std::string RedisAddress::Describe() const {
  if (!socketPath.empty()) {
    return "unix:" + socketPath + (database != 0 ? "?db=" + std::to_string(database) : "");
  }
  const bool v6 = host.find(':') != std::string::npos;
  return "redis://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" +
         std::to_string(database);
}

std::optional<RedisAddress> ParseRedisAddress(std::string_view text, std::string* error) {
  RedisAddress address;
  constexpr int kMostDatabases = 1 << 16;
  if (text.starts_with("unix:") || text.starts_with("/")) {
    auto path = text.starts_with("unix://") ? text.substr(7)
                : text.starts_with("unix:") ? text.substr(5)
                                            : text;
    if (const auto query = path.find('?'); query != std::string_view::npos) {
      const auto parameter = path.substr(query + 1);
      const auto database =
          parameter.starts_with("db=") ? Number(parameter.substr(3), kMostDatabases) : std::nullopt;
      if (!database) {
        return Fail(error, "a Unix socket address takes only ?db=N");
      }
      address.database = *database;
      path = path.substr(0, query);
    }
    if (!path.starts_with("/") || path.size() < 2) {
      return Fail(error, "a Unix socket path must be absolute");
    }
    // sockaddr_un holds 108 bytes with the terminating zero.
    if (path.size() > 107 || path.find('\0') != std::string_view::npos) {
      return Fail(error, "the Unix socket path is too long");
    }
    address.socketPath = std::string(path);
    return address;
  }
  if (!text.starts_with("redis://")) {
    return Fail(error, "expected redis://HOST:PORT/DB or a Unix socket path");
  }
  auto rest = text.substr(8);
  const auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    const auto database = rest.substr(slash + 1);
    if (!database.empty()) {
      const auto number = Number(database, kMostDatabases);
      if (!number) {
        return Fail(error, "the database must be a number");
      }
      address.database = *number;
    }
  }
  // Split at the last '@' and then at the first ':', so a password may contain both: ":p@s:s@host"
  // gives "p@s:s". A '/' cannot be part of it, since the database was cut off at the first one.
  // The password is taken literally, without percent-decoding.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    if (colon == std::string_view::npos || colon + 1 == userinfo.size()) {
      return Fail(error, "credentials are given as :PASSWORD@");
    }
    address.password = std::string(userinfo.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return Fail(error, "an IPv6 address needs its closing ]");
    }
    address.host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) {
      return Fail(error, "unexpected text after the IPv6 address");
    }
    port = after.empty() ? after : after.substr(1);
    if (address.host.empty() || !std::all_of(address.host.begin(), address.host.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                 c == ':' || c == '.';
        })) {
      return Fail(error, "not an IPv6 address");
    }
  } else {
    // An IPv6 address without brackets does not get through: "::1" has an empty host, and
    // "fe80::1" leaves ":1" as its port.
    const auto colon = authority.find(':');
    address.host = std::string(authority.substr(0, colon));
    port = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
    if (address.host.empty() || !HostCharacters(address.host)) {
      return Fail(error, "missing or malformed host");
    }
  }
  if (!port.empty()) {
    // Zero is within Number's range, so it is refused separately.
    const auto number = Number(port, 65535);
    if (!number || *number == 0) {
      return Fail(error, "the port must be 1 to 65535");
    }
    address.port = *number;
  }
  return address;
}

}  // namespace tolvane::resolver
