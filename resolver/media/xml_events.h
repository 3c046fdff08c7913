// The XML the resolver reads (a DASH manifest) as a stream of element starts and ends, from the
// platform's own parser: expat on Linux, XmlLite on Windows. Only what a manifest's reader needs
// is passed on: an element's local name and its attributes' local names and values, in UTF-8.
// No DTD is ever read (so no entity is ever expanded) and nothing outside the bytes is fetched.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tolvane::resolver {

/// One attribute, its name without its prefix ("mpd:width" is "width"). Namespace declarations
/// (xmlns, xmlns:mpd) are the reader's own and not told. Valid during the call only.
struct XmlAttribute {
  std::string_view name;
  std::string_view value;
};

/// What the reader is told, in document order. A start returns false to end the read there.
class XmlEvents {
 public:
  virtual ~XmlEvents() = default;
  virtual bool Start(std::string_view name, std::span<const XmlAttribute> attributes) = 0;
  /// Each start is ended once, an empty element's right after its start.
  virtual void End() = 0;
};

/// How a read ended; everything told before the end stays told.
enum class XmlEnd {
  kComplete,   ///< the whole document, well-formed
  kStopped,    ///< a start returned false
  kTooDeep,    ///< an element deeper than the bound, not told
  kDoctype,    ///< a document type declaration, refused before the root element
  kMalformed,  ///< not well-formed XML (cut short, a bad byte, an encoding not known), or no
               ///< XML reader on this system
};

/// Reads `document` (the caller bounds its size) with the root element at depth 1 and no
/// element deeper than `deepest` told. The encodings known are UTF-8 (the default, with or
/// without its byte order mark), UTF-16 by its byte order mark, US-ASCII and ISO-8859-1; a
/// declaration of another encoding is malformed. A name in a prefix no `xmlns` declares is
/// malformed, as a namespace-aware reader (every web player's) takes it.
XmlEnd ReadXmlEvents(std::string_view document, std::size_t deepest, XmlEvents& events);

}  // namespace tolvane::resolver
