#include "redis/shared_rate_limiter.h"

#include <algorithm>
#include <string>

namespace tolvane::resolver {
namespace {

// KEYS[1]: the client's due time (ms on Redis's clock). ARGV: the interval and the tolerance
// in ms. Returns {1, 0} when admitted, {0, ms until a slot frees} when not. The key lives
// exactly as long as it matters: until the due time.
constexpr const char* kAdmit = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local interval = tonumber(ARGV[1])
local tolerance = tonumber(ARGV[2])
local due = tonumber(redis.call('GET', KEYS[1]) or now)
if due < now then due = now end
if now < due - tolerance then return {0, due - tolerance - now} end
due = due + interval
redis.call('SET', KEYS[1], due, 'PX', due - now)
return {1, 0}
)";

}  // namespace

SharedRateLimiter::SharedRateLimiter(RedisClient& client, RateRule rule)
    : client_(client), rule_(rule), admit_(kAdmit), local_(rule) {}

Admission SharedRateLimiter::Admit(std::string_view client) noexcept {
  if (rule_.count == 0) {
    return {};
  }
  try {
    const long long interval =
        std::max<long long>(1, rule_.period.count() / static_cast<long long>(rule_.count));
    const auto intervalText = std::to_string(interval);
    const auto toleranceText = std::to_string(rule_.period.count() - interval);
    const auto key = SharedKey("rate", client);
    const auto reply = admit_.Run(client_, {key}, {intervalText, toleranceText});
    if (reply && reply->type == RedisReply::Type::kArray && reply->elements.size() == 2 &&
        reply->elements[0].type == RedisReply::Type::kInteger) {
      if (reply->elements[0].integer == 1) {
        return {};
      }
      const long long wait = reply->elements[1].integer;
      return Admission{false, std::chrono::seconds(std::max<long long>(1, (wait + 999) / 1000))};
    }
  } catch (...) {
  }
  return local_.Admit(client);
}

}  // namespace tolvane::resolver
