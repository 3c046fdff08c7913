// The rate limit counted in Redis, so that a client spread over several instances by the
// load balancer gets its N resolutions a minute in all, not N from each. The same cell rate
// as LocalRateLimiter, computed in a script on Redis's clock; while Redis is unavailable each
// instance counts on its own.
#pragma once

#include "limits/rate_limiter.h"
#include "redis/redis_client.h"
#include "redis/redis_script.h"

namespace tolvane::resolver {

class SharedRateLimiter final : public RateLimiter {
 public:
  SharedRateLimiter(RedisClient& client, RateRule rule);

  Admission Admit(std::string_view client) noexcept override;

 private:
  RedisClient& client_;
  const RateRule rule_;
  RedisScript admit_;
  LocalRateLimiter local_;
};

}  // namespace tolvane::resolver
