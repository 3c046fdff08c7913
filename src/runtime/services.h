// What the core needs of a platform for its two outside services: fetching a page and writing
// the clipboard. Each backend implements them; the unit tests use small fakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>

#include "runtime/byte_text.h"

namespace tolvane {

/// The user agent every page fetch identifies itself with.
inline constexpr const char* kFetchUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";

/// Bounds that keep a stalled or misbehaving server from freezing the window for good or
/// exhausting memory. A transfer that hits one gives the bytes received until then.
struct FetchLimits {
  /// The resolver is on loopback or close by: a connection that takes longer will not come.
  std::chrono::milliseconds connectTimeout{5000};
  /// The whole transfer (where the HTTP layer times single reads only, each read and a deadline
  /// for the whole body): a little over the bundled resolver's own request deadline (30 s), so
  /// that its answer, even a time-out, arrives before the program gives up on it.
  std::chrono::milliseconds transferTimeout{35000};
  std::size_t maxBodyBytes = std::size_t{64} << 20;
  /// Where the HTTP layer lets it be set; WinINet keeps its own.
  long maxRedirects = 10;
};

/// How a page fetch ended, apart from the HTTP status.
enum class FetchError {
  kNone,         ///< a response arrived and was read to its end (or to the size limit)
  kBadAddress,   ///< empty or malformed address, a part over its limit, not http or https
  kConnect,      ///< the host could not be found or refused the connection
  kTimeout,      ///< no connection within the connect time, or the transfer ran past its bound
  kTransfer,     ///< the connection broke off (before or during the body)
  kCancelled,    ///< the caller asked the fetch to stop
};

/// What one page fetch gives.
struct FetchResult {
  /// The response body as received, whatever the status; the bytes received so far when the
  /// transfer broke off, timed out or was cancelled.
  ByteBuffer body;
  /// The HTTP status of the last response (after redirects); 0 when none arrived.
  int status = 0;
  FetchError error = FetchError::kNone;
};

/// One HTTP GET of an http or https address.
class PageFetcher {
 public:
  virtual ~PageFetcher() = default;

  /// Blocks the calling thread until the transfer has ended, within FetchLimits. Called from
  /// one thread at a time, not necessarily the UI thread. Once `stop` is requested the fetch
  /// ends promptly (well within a second) with kCancelled. Never throws.
  virtual FetchResult Fetch(const ByteText& address, std::stop_token stop) = 0;

  /// The body alone, for a fetch nobody cancels.
  ByteBuffer FetchPage(const ByteText& address) { return Fetch(address, {}).body; }
};

/// The port of the bundled resolver on 127.0.0.1, which the built-in prefix names.
inline constexpr std::uint16_t kBundledResolverPort = 8720;

/// The resolver installed with the program.
class BundledResolver {
 public:
  virtual ~BundledResolver() = default;

  /// Makes sure something accepts connections on 127.0.0.1:`port`. When nothing does, starts
  /// the resolver installed beside the program there (loopback only, on its own settings,
  /// without a terminal, ending by itself after some idle minutes), unless another program of
  /// the same user is starting one at this moment, and waits for it within a bound of a few
  /// seconds or until `stop` is requested. True when something accepts connections there now.
  /// Blocks the calling thread (not necessarily the UI thread); never throws.
  virtual bool EnsureRunning(std::uint16_t port, std::stop_token stop) = 0;
};

/// The system clipboard.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  /// Replaces the clipboard's content with `text` (converted from GB18030 to what the platform's
  /// clipboard carries). An empty text puts an empty string there. False when the clipboard
  /// could not be taken or the text could not be placed; the clipboard may then be emptied.
  virtual bool SetClipboardText(const ByteText& text) = 0;
};

}  // namespace tolvane
