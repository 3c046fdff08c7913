// What the core needs of a platform for its two outside services: fetching a page and writing
// the clipboard. Each backend implements them; the unit tests use small fakes.
#pragma once

#include "runtime/byte_text.h"

namespace tolvane {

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
