// The signed address forms of expiry.h, read from the query alone.
#include "media/expiry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::resolver {
namespace {

using namespace std::chrono_literals;

// 95617584000: 5000-01-01 in epoch seconds. Values past it are milliseconds or garbage.
constexpr std::int64_t kLatestEpoch = 95617584000;
// Ten years of 366 days, 316224000 s, so ten calendar years fit whatever their leap days. Signed()
// rejects a longer lifetime, while ParseCacheControl cuts one down to this.
constexpr std::int64_t kLongestLifetime = 10LL * 366 * 24 * 3600;
constexpr std::size_t kMaxToken = 4096;
constexpr auto kLeastMargin = 30s;

struct Parameter {
  std::string name;  // lower case
  std::string value;
};

std::vector<Parameter> QueryOf(const Url& address) {
  std::string_view href = address.href;
  // The fragment goes first, so a `?` behind the `#` can't be taken for the start of a query.
  href = href.substr(0, href.find('#'));
  const std::size_t question = href.find('?');
  std::vector<Parameter> parameters;
  if (question == std::string_view::npos) {
    return parameters;
  }
  std::string_view query = href.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The rest is stepped forward before the pair is looked at, so the `continue` below can't loop
    // on the same pair.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t equals = pair.find('=');
    // The size is that of the raw pair, name included and before decoding. A bare name without `=`
    // is dropped too.
    if (equals == std::string_view::npos || pair.size() > kMaxToken) {
      continue;
    }
    // Splitting comes before decoding, so an encoded `&` or `=` stays inside its value. Only the
    // first `=` splits: `token=exp=5~hmac=a` gives the name `token` and the value `exp=5~hmac=a`.
    // Names are lowered because the lookups compare them exactly.
    parameters.push_back({LowerAscii(PercentDecode(pair.substr(0, equals))),
                          PercentDecode(pair.substr(equals + 1))});
  }
  return parameters;
}

// Decimal digits only, at most `max`.
std::optional<std::int64_t> Number(std::string_view text, std::int64_t max) {
  // Twelve digits stay far below the int64 limit, so the sum below can't overflow. Leading zeros
  // count towards the twelve.
  if (text.empty() || text.size() > 12) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  if (value > max) {
    return std::nullopt;
  }
  return value;
}

std::optional<WallClock::time_point> Epoch(std::string_view text) {
  const auto seconds = Number(text, kLatestEpoch);
  // Zero is treated as no expiry given, not as an address that ended in 1970.
  if (!seconds || *seconds == 0) {
    return std::nullopt;
  }
  return WallClock::time_point(std::chrono::seconds(*seconds));
}

// The ISO 8601 basic form both signatures write: 20260101T120000Z, UTC.
std::optional<WallClock::time_point> BasicDate(std::string_view text) {
  // The length is checked first, which makes the fixed offsets below valid. Number() then refuses
  // signs and blanks inside the fields.
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') {
    return std::nullopt;
  }
  const auto year = Number(text.substr(0, 4), 9999);
  const auto month = Number(text.substr(4, 2), 12);
  const auto day = Number(text.substr(6, 2), 31);
  const auto hour = Number(text.substr(9, 2), 23);
  const auto minute = Number(text.substr(11, 2), 59);
  // 60 admits a leap second, which the sum below carries into the next minute.
  const auto second = Number(text.substr(13, 2), 60);
  if (!year || !month || !day || !hour || !minute || !second || *month == 0 || *day == 0) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days the single ranges let through, such as 31 April or 29 February outside a leap
  // year.
  if (!date.ok()) {
    return std::nullopt;
  }
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

// Takes the URL-safe and the standard alphabet alike. Any other character fails the whole text,
// but empty input gives an empty string, so callers must check for that before reading a first
// byte.
std::optional<std::string> Base64Url(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '-' || c == '+') {
      value = 62;
    } else if (c == '_' || c == '/') {
      value = 63;
    } else if (c == '=') {
      // Padding ends the data; what follows it is not looked at.
      break;
    } else {
      return std::nullopt;
    }
    // Each character adds six bits, and a byte leaves once eight are waiting. For `ey` the values
    // 30 and 50 make 1970 with 12 bits; shifted right by 4 that is 123, `{`, and 4 bits wait for
    // the next character. Old bits running off the top of the unsigned word do no harm, and
    // leftover bits at the end are dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// A JWT's `exp`: three base64url parts, the first two JSON objects.
std::optional<WallClock::time_point> JwtExpiry(std::string_view token) {
  if (token.size() > kMaxToken) {
    return std::nullopt;
  }
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto header = Base64Url(token.substr(0, first));
  const auto payload = Base64Url(token.substr(first + 1, second - first - 1));
  // The header is only checked for its opening brace, which weeds out dotted values such as
  // version numbers. The signature part is not decoded or verified.
  if (!header || !payload || header->empty() || header->front() != '{') {
    return std::nullopt;
  }
  // With exceptions off, bad JSON comes back as a discarded value, which the is_object() test
  // turns away together with arrays and plain values.
  const auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!claims.is_object()) {
    return std::nullopt;
  }
  const auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number() || exp->get<double>() < 1 ||
      exp->get<double>() > static_cast<double>(kLatestEpoch)) {
    return std::nullopt;
  }
  // A fractional `exp` is accepted and cut to whole seconds: 1767225600.5 becomes 1767225600.
  return WallClock::time_point(std::chrono::seconds(static_cast<std::int64_t>(exp->get<double>())));
}

// Akamai's token: fields joined by `~` (or `!` in older set-ups), one of them `exp=N`.
std::optional<WallClock::time_point> TokenExpiry(std::string_view token) {
  while (!token.empty()) {
    const std::size_t end = token.find_first_of("~!");
    const std::string_view field = token.substr(0, end);
    // The match must open the field, so `xexp=5` is passed over. The first `exp=` decides: if its
    // number is malformed the result is nothing, even if another follows.
    if (field.rfind("exp=", 0) == 0) {
      return Epoch(field.substr(4));
    }
    token = end == std::string_view::npos ? std::string_view() : token.substr(end + 1);
  }
  return std::nullopt;
}

// Returns the first match when a name is repeated. `name` must be lower case, as QueryOf stores
// it, and the pointer holds only while the vector is left unchanged.
const std::string* Find(const std::vector<Parameter>& parameters, std::string_view name) {
  for (const Parameter& parameter : parameters) {
    if (parameter.name == name) {
      return &parameter.value;
    }
  }
  return nullptr;
}

// `X-Amz-Date` + `X-Amz-Expires` and Google's like them.
std::optional<WallClock::time_point> Signed(const std::vector<Parameter>& parameters,
                                            std::string_view date, std::string_view expires) {
  const std::string* signedAt = Find(parameters, date);
  const std::string* lifetime = Find(parameters, expires);
  // Neither half means anything alone: the lifetime counts from the signing date. 20260101T120000Z
  // with 3600 ends at 13:00 UTC.
  if (signedAt == nullptr || lifetime == nullptr) {
    return std::nullopt;
  }
  const auto at = BasicDate(*signedAt);
  const auto seconds = Number(*lifetime, kLongestLifetime);
  if (!at || !seconds) {
    return std::nullopt;
  }
  return *at + std::chrono::seconds(*seconds);
}

}  // namespace

std::optional<WallClock::time_point> AddressExpiry(const Url& address) {
  const std::vector<Parameter> parameters = QueryOf(address);
  std::optional<WallClock::time_point> earliest;
  auto take = [&](std::optional<WallClock::time_point> expiry) {
    // Failed readings arrive as nullopt and change nothing, so one malformed form can't hide a
    // valid one.
    if (expiry && (!earliest || *expiry < *earliest)) {
      earliest = expiry;
    }
  };
  take(Signed(parameters, "x-amz-date", "x-amz-expires"));
  take(Signed(parameters, "x-goog-date", "x-goog-expires"));
  for (const Parameter& parameter : parameters) {
    // Whole names are compared, so `x-amz-expires`, a duration, is never read here as an epoch.
    // Repeated parameters each count, unlike in Find().
    if (parameter.name == "expires" || parameter.name == "expire") {
      take(Epoch(parameter.value));
    } else if (parameter.name == "hdnts" || parameter.name == "__token__" ||
               parameter.name == "token") {
      take(TokenExpiry(parameter.value));
    }
    // Runs for any name and in addition to the branches above, since `token` may hold either form.
    // Two dots are a cheap first test; JwtExpiry does the real one.
    if (std::count(parameter.value.begin(), parameter.value.end(), '.') == 2) {
      take(JwtExpiry(parameter.value));
    }
  }
  return earliest;
}

PageFreshness ParseCacheControl(std::string_view cacheControl) {
  PageFreshness freshness;
  std::optional<std::chrono::seconds> maxAge;
  std::optional<std::chrono::seconds> sharedMaxAge;
  while (!cacheControl.empty()) {
    const std::size_t comma = cacheControl.find(',');
    std::string directive = LowerAscii(cacheControl.substr(0, comma));
    cacheControl =
        comma == std::string_view::npos ? std::string_view() : cacheControl.substr(comma + 1);
    // For a directive of blanks alone npos erases everything here, and npos + 1 wraps to 0 below,
    // leaving an empty name that matches nothing.
    directive.erase(0, directive.find_first_not_of(" \t"));
    directive.erase(directive.find_last_not_of(" \t") + 1);
    const std::size_t equals = directive.find('=');
    const std::string name = directive.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : directive.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // Only the name counts, so `no-cache="set-cookie"` also forbids keeping the answer.
    if (name == "no-store" || name == "no-cache") {
      freshness.noStore = true;
    } else if (name == "max-age" || name == "s-maxage") {
      // A delta past the lifetime bound counts as that bound (RFC 9111 caps it likewise).
      std::optional<std::int64_t> seconds = Number(value, kLongestLifetime);
      // Number() fails alike for garbage and for too large a value. Digits alone mean too large,
      // so `max-age=9999999999999` becomes the bound, while `max-age=-1` is ignored.
      if (!seconds && !value.empty() &&
          value.find_first_not_of("0123456789") == std::string::npos) {
        seconds = kLongestLifetime;
      }
      if (seconds) {
        (name == "max-age" ? maxAge : sharedMaxAge) = std::chrono::seconds(*seconds);
      }
    }
  }
  // s-maxage wins whatever the order and even when it is the longer. Of a repeated directive the
  // last readable value stands.
  freshness.maxAge = sharedMaxAge ? sharedMaxAge : maxAge;
  return freshness;
}

std::chrono::milliseconds AnswerLifetime(std::chrono::milliseconds ttl,
                                         std::optional<WallClock::time_point> expiry,
                                         const PageFreshness& page, WallClock::time_point now) {
  using std::chrono::milliseconds;
  if (page.noStore || ttl.count() <= 0) {
    return milliseconds(0);
  }
  milliseconds lifetime = ttl;
  if (page.maxAge) {
    lifetime = std::min<milliseconds>(lifetime, *page.maxAge);
  }
  if (expiry) {
    // With 200 s left a tenth is 20 s, so the margin is 30 s and 170 s remain; from 300 s on the
    // tenth takes over. For a past expiry `left` is negative, and the final max() turns the result
    // into zero.
    const auto left = std::chrono::duration_cast<milliseconds>(*expiry - now);
    const milliseconds margin = std::max<milliseconds>(kLeastMargin, left / 10);
    lifetime = std::min(lifetime, left - margin);
  }
  return std::max(lifetime, milliseconds(0));
}

}  // namespace tolvane::resolver
