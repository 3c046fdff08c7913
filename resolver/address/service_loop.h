// The token this service names itself by in the headers that mark a request as passed on
// (RFC 8586's CDN-Loop, RFC 9110's Via): sent with every page it fetches or renders, and a
// request that carries it is one this service (or one of its kind) passed on itself, which the
// HTTP face answers 508 so that two resolvers pointed at each other cannot ask each other in a
// loop.
#pragma once

#include <string_view>

namespace tolvane::resolver {

inline constexpr std::string_view kServiceLoopToken = "tolvane-resolver";

/// The header lines sent with each upstream request.
inline constexpr std::string_view kCdnLoopHeader = "CDN-Loop: tolvane-resolver";
inline constexpr std::string_view kViaHeader = "Via: 1.1 tolvane-resolver";
static_assert(kCdnLoopHeader.ends_with(kServiceLoopToken) &&
              kViaHeader.ends_with(kServiceLoopToken));

}  // namespace tolvane::resolver
