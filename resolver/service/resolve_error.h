// What one resolution came to, as a kind rather than an HTTP status: the HTTP face maps each
// kind to its status, title and JSON code in one table (http/statuses.h).
#pragma once

namespace tolvane::resolver {

enum class ResolveError {
  kNone,         ///< found: the page names its media address
  kBadAddress,   ///< no url=, an empty address, or no http/https address
  kTooLong,      ///< the page address is over its limit
  kRefused,      ///< the page, a hop, a frame or the media address is on a private host
  kNoMedia,      ///< the page names no media address
  kFetchFailed,  ///< name not found, connection refused, error status, too large, redirects
  kTimeout,      ///< the request's deadline passed
  kBusy,         ///< the queue of waiting work is full
  kResources,    ///< no memory for this page (an allocation failed, or the parse ran out)
};

/// True for the outcomes that hold for a while and so are cached: a found address and a page
/// that names none. A refusal or a failure may be different on the next try (a guard option,
/// a page that comes back), and a time-out or a busy answer says nothing about the page.
constexpr bool IsCacheable(ResolveError error) {
  return error == ResolveError::kNone || error == ResolveError::kNoMedia;
}

}  // namespace tolvane::resolver
