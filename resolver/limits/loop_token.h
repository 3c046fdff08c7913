// The name this service gives itself in Via and CDN-Loop: the fetch sends it upstream, and the
// HTTP face refuses a request that carries it (508), so that two resolvers pointed at each
// other cannot ask each other in a loop.
#pragma once

namespace tolvane::resolver {

/// The received-by of Via ("1.1 tolvane-resolver") and the cdn-id of CDN-Loop.
inline constexpr char kLoopToken[] = "tolvane-resolver";

}  // namespace tolvane::resolver
