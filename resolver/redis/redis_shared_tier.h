// The service's shared tier (service/shared_tier.h) over Redis: answers in SharedAnswerCache,
// the work in SharedFlight, values in the StoredAnswer format.
#pragma once

#include <memory>

#include "housekeeping/housekeeping.h"
#include "redis/redis_client.h"
#include "redis/shared_flight.h"
#include "service/shared_tier.h"

namespace tolvane::resolver {

/// The shared tier of the instances that use `client`'s Redis. `client` and `housekeeping`
/// (where leases are renewed) must outlive it.
std::unique_ptr<SharedTier> MakeRedisSharedTier(RedisClient& client, Housekeeping& housekeeping,
                                                FlightOptions options = {});

}  // namespace tolvane::resolver
