// Finding the media address in a video page: the forms of pages and players, in priority order.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/media_kind.h"
#include "url/url.h"

namespace tolvane::resolver {

/// The longest address answered, serialized (a media address or a frame): the same cap as the
/// page address's. A page that names a longer one names no answer.
inline constexpr std::size_t kMaxAnswerBytes = 4096;

/// A media address found in a page, and the form it was found in ("video", "json-ld",
/// "open-graph", "player", "manifest"; "iframe+<form>" one frame deep; "direct" when the
/// address itself is media).
struct Found {
  Url media;
  MediaKind kind = MediaKind::kFile;
  std::string form;
};

/// What one page gave: the address of the highest-priority form found, or else the frames
/// (`<iframe>`, `<embed>`) in document order that the caller may follow one level deep.
struct Extraction {
  std::optional<Found> found;
  std::vector<Url> frames;
};

/// Looks for the media address in `html` (UTF-8), an HTML page fetched from `page`: a
/// `<video>`/`<audio>` element, JSON-LD, Open Graph and Twitter tags, player set-ups, and an
/// HLS or DASH manifest address anywhere, in this order. Addresses resolve against the
/// page's `<base href>` and then `page`. String concatenations, template placeholders,
/// images, subtitles and scripts are never answers.
///
/// Deeply nested markup makes the HTML parser's clean-up recurse deeply: call this on a
/// thread with a large stack (see RunWithLargeStack).
Extraction ExtractMedia(std::string_view html, const Url& page);

/// A frame's address that is itself media (by its file name extension), or nothing.
std::optional<Found> FrameAsMedia(const Url& frame);

}  // namespace tolvane::resolver
