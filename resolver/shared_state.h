// What several instances behind one load balancer share through the --redis store, made by
// main: the rate limiter every instance counts in, and the service's shared tier.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "housekeeping/housekeeping.h"
#include "limits/rate_limiter.h"
#include "metrics/resolver_metrics.h"
#include "redis/redis_address.h"
#include "service/shared_tier.h"

namespace tolvane::resolver {

struct SharedState {
  /// The store's client, which the other two use: declared first, so that it goes last.
  std::shared_ptr<void> store;
  std::unique_ptr<RateLimiter> limiter;
  std::unique_ptr<SharedTier> tier;
};

/// The shared state over the store at `address`, with one connection for each of
/// `connections` workers; nothing, and why in `why`, where there is no such store.
std::optional<SharedState> ConnectSharedState(const RedisAddress& address, std::size_t connections,
                                              RateRule rule, Housekeeping& housekeeping,
                                              metrics::ResolverMetrics& metrics, std::string* why);

}  // namespace tolvane::resolver
