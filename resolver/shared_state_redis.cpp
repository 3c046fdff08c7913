/*
 * Builds one Redis client and hangs a rate limiter and a shared tier on it, returning all three
 * together; this variant never returns nothing and leaves `why` unwritten.
 */
#include "redis/redis_client.h"
#include "redis/redis_shared_tier.h"
#include "redis/shared_rate_limiter.h"
#include "shared_state.h"

namespace tolvane::resolver {

std::optional<SharedState> ConnectSharedState(const RedisAddress& address, std::size_t connections,
                                              RateRule rule, Housekeeping& housekeeping,
                                              metrics::ResolverMetrics& metrics,
                                              std::string* /*why*/) {
  RedisOptions redisOptions;
  redisOptions.connections = connections;
  // Holds `metrics` by reference, so it must outlive the client's last callback.
  redisOptions.availabilityChanged = [&metrics](bool up) { metrics.redisUp.Set(up ? 1 : 0); };
  auto client = std::make_shared<RedisClient>(address, housekeeping, std::move(redisOptions));
  SharedState state;
  state.limiter = std::make_unique<SharedRateLimiter>(*client, rule);
  state.tier = MakeRedisSharedTier(*client, housekeeping);
  // Moved last: the two lines above dereference `client`, and moving the pointer leaves the client
  // object itself in place.
  state.store = std::move(client);
  return state;
}

}  // namespace tolvane::resolver
