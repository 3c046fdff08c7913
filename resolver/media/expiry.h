// How long an answer may be served again: the expiry a signed media address carries in its
// query, the page's own Cache-Control, and the cache lifetime both leave. Pure functions of
// their input and the time given.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "url/url.h"

namespace tolvane::resolver {

using WallClock = std::chrono::system_clock;

/// The moment `address` stops working, as its query says: `Expires=` (epoch seconds, the
/// CloudFront signature), `X-Amz-Date`+`X-Amz-Expires`, `X-Goog-Date`+`X-Goog-Expires`,
/// `expire=`/`expires=` (epoch seconds), `exp=` inside `hdnts=`/`__token__=`/`token=`
/// (Akamai's `exp=N~acl=...~hmac=...`), or the `exp` claim of a JWT in any parameter. The
/// earliest when several are given. Nothing when none is, or the one given is malformed or out
/// of range (an epoch past year 5000, a lifetime over ten years, a token over 4096 bytes).
std::optional<WallClock::time_point> AddressExpiry(const Url& address);

/// What a page's Cache-Control header (all its values, joined by commas) allows a cache of
/// what was found in it.
struct PageFreshness {
  bool noStore = false;                        ///< no-store or no-cache: keep nothing
  std::optional<std::chrono::seconds> maxAge;  ///< s-maxage, else max-age
};

/// Reads the directives of `cacheControl`; unknown ones and malformed values are passed over.
PageFreshness ParseCacheControl(std::string_view cacheControl);

/// The time an answer is served from a cache: `ttl` at most, bounded by the page's max-age,
/// and ending a margin before the media address's `expiry` so that a client given the answer
/// still has time to start the download. The margin is 30 s or a tenth of the time left,
/// whichever is larger: an address signed for an hour is served for 54 minutes, one signed for
/// a minute for 30 s. Zero (keep nothing) for a no-store page or an address already expired
/// or within its margin.
std::chrono::milliseconds AnswerLifetime(std::chrono::milliseconds ttl,
                                         std::optional<WallClock::time_point> expiry,
                                         const PageFreshness& page, WallClock::time_point now);

}  // namespace tolvane::resolver
