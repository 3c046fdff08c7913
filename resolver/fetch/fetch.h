// The upstream fetch: one page over http or https (libcurl; WinHTTP through the guard proxy on
// Windows), redirects followed here hop by hop so that every address connected to passes the
// SSRF guard.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "address/address_policy.h"
#include "media/media_kind.h"
#include "url/url.h"

namespace tolvane::resolver {

/// The HTTP client's process-wide set-up (curl_global_init; nothing for WinHTTP) for the
/// process's lifetime; make one before any thread fetches. Throws std::runtime_error with the
/// client's reason when it fails (no memory, no TLS library).
class FetchGlobal {
 public:
  FetchGlobal();
  ~FetchGlobal();
  FetchGlobal(const FetchGlobal&) = delete;
  FetchGlobal& operator=(const FetchGlobal&) = delete;
};

struct FetchOptions {
  std::size_t maxBytes = 8 * 1024 * 1024;  ///< page cap, counted after content decoding
  std::chrono::milliseconds connectTimeout{10000};
  int maxRedirects = 10;
  /// "HOST:PORT:ADDRESS" entries that pin a name to an address (tests), as curl's --resolve
  /// writes them; on Windows the guard proxy does the pinning.
  std::vector<std::string> resolveEntries;
};

enum class FetchError {
  kNone,
  kRefused,  ///< the guard refused the address connected to
  kTimeout,
  kTooLarge,
  kRedirects,   ///< too many redirects, or one to an address that is no http(s) address
  kHttpStatus,  ///< the page answered with an error status
  kNetwork,     ///< name not found, connection failed, TLS failed, broken transfer
  kResources,   ///< no memory for the page
};

struct FetchResult {
  FetchError error = FetchError::kNone;
  std::string message;  ///< for an error: what went wrong, in plain words
  long status = 0;
  Url address;  ///< the address after redirects
  std::string contentType;
  /// The final response's Cache-Control values, joined by ", "; empty when it sent none.
  std::string cacheControl;
  std::string body;  ///< empty when the response was media (its transfer is cut short)
  std::optional<MediaKind> media;  ///< set when the response itself is media
  /// The final response's cookies as a Cookie header would send them back ("a=1; b=2"), at
  /// most kMostPageCookies of them and kMostCookieBytes in all; empty when it set none.
  std::string cookies;
};

inline constexpr std::size_t kMostPageCookies = 16;
inline constexpr std::size_t kMostCookieBytes = 4096;

/// GETs `address` (without its fragment) with content decoding (gzip, deflate, br), a cap on
/// the body, certificate checks, and the time left until `deadline`; every host named and every
/// address connected to, redirects included, passes `policy`.
FetchResult Fetch(const Url& address, const FetchOptions& options, const AddressPolicy& policy,
                  std::chrono::steady_clock::time_point deadline);

/// What a media check of one candidate found: `media` when the response's start shows media
/// (ShowsMedia); else `error` says why no check could be made, or kNone for a response that
/// was made and is no media (`status` its status).
struct MediaCheck {
  bool media = false;
  FetchError error = FetchError::kNone;
  long status = 0;
  std::string message;
  std::string contentType;              ///< the response's, as sent
  std::optional<std::uint64_t> length;  ///< the whole file's bytes (Content-Range, else Length)
  std::string head;                     ///< the bytes read: at most kMediaCheckCap, a manifest's
                                        ///< kMaxManifestBytes
  bool complete = false;                ///< `head` is the whole body
};

/// How a check asks: the headers a player on the page would send, and how much it reads.
struct MediaCheckRequest {
  std::optional<Url> referer;         ///< sent as the Referer (without its fragment) when set
  std::string cookie;                 ///< sent as the Cookie header when not empty
  MediaKind kind = MediaKind::kFile;  ///< a manifest is read whole, up to kMaxManifestBytes
};

/// A GET of `address` for its first bytes only (Range: bytes=0-2047, at most a few KiB kept;
/// a manifest up to kMaxManifestBytes), through the same guard, redirects and time limit as Fetch.
MediaCheck CheckMedia(const Url& address, const MediaCheckRequest& request,
                      const FetchOptions& options, const AddressPolicy& policy,
                      std::chrono::steady_clock::time_point deadline);

}  // namespace tolvane::resolver
