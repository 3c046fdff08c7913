#include "shared_state.h"

namespace tolvane::resolver {

// On Windows the resolver serves the one desktop user it was started for, beside the program:
// there is no other instance to share with, and no Redis client is built.
std::optional<SharedState> ConnectSharedState(const RedisAddress& /*address*/,
                                              std::size_t /*connections*/, RateRule /*rule*/,
                                              Housekeeping& /*housekeeping*/,
                                              metrics::ResolverMetrics& /*metrics*/,
                                              std::string* why) {
  *why =
      "--redis is not available on Windows: this resolver serves the desktop program beside "
      "it and shares no state with other instances";
  return std::nullopt;
}

}  // namespace tolvane::resolver
