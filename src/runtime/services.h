// What the core needs of a platform for its two outside services: fetching a page and writing
// the clipboard. Each backend implements them; the unit tests use small fakes.
#pragma once

#include <chrono>
#include <cstddef>

#include "runtime/byte_text.h"

namespace tolvane {

/// The user agent every page fetch identifies itself with.
inline constexpr const char* kFetchUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";

/// Bounds that keep a stalled or misbehaving server from freezing the window for good or
/// exhausting memory. A transfer that hits one gives the bytes received until then.
struct FetchLimits {
  std::chrono::milliseconds connectTimeout{15000};
  /// The whole transfer (where the HTTP layer times single reads only, each read and a deadline
  /// for the whole body).
  std::chrono::milliseconds transferTimeout{60000};
  std::size_t maxBodyBytes = std::size_t{64} << 20;
  /// Where the HTTP layer lets it be set; WinINet keeps its own.
  long maxRedirects = 10;
};

/// One HTTP GET of an http or https address, blocking the calling (UI) thread until the
/// transfer has ended.
class PageFetcher {
 public:
  virtual ~PageFetcher() = default;

  /// The response body as received, whatever the status; empty for an empty or malformed
  /// address, a scheme other than http and https, or a failure before any byte arrived. A
  /// transfer that breaks off or times out gives the bytes received so far. Never throws.
  virtual ByteBuffer FetchPage(const ByteText& address) = 0;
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
