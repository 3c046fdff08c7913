// Finding the media address in a video page: the forms of pages and players, in priority order.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/media_facts.h"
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

/// The most candidates one answer lists: the chosen address and the others the forms saw.
inline constexpr std::size_t kMaxCandidates = 16;

/// The longest page title given, in bytes (cut at a character boundary).
inline constexpr std::size_t kMaxTitleBytes = 512;

/// The longest duration taken from a page, in seconds: a day's worth of stream is already
/// more than any page means; a larger figure is a typo or a hostile page.
inline constexpr double kMaxDurationSeconds = 7.0 * 24 * 3600;

/// One media address a page names, and what it is.
struct Candidate {
  Candidate() = default;
  Candidate(Url address, MediaKind mediaKind, std::string foundBy = {})
      : media(std::move(address)), kind(mediaKind), form(std::move(foundBy)) {}

  Url media;
  MediaKind kind = MediaKind::kFile;
  /// Which form of the page named it (Found::form); empty where no form is known.
  std::string form;
  /// What the service's media check saw of it; set on the answer it confirmed only.
  std::optional<MediaFacts> facts;
};

/// What a page says of its video, where it says it: Open Graph first, then JSON-LD, then the
/// page's own <title> and its <video>'s poster.
struct PageDetails {
  std::string title;               ///< empty when none; at most kMaxTitleBytes, valid UTF-8
  std::optional<Url> thumbnail;    ///< http(s), at most kMaxAnswerBytes serialized
  std::optional<double> duration;  ///< seconds, finite, in (0, kMaxDurationSeconds]

  [[nodiscard]] bool Empty() const { return title.empty() && !thumbnail && !duration; }
};

/// What one page gave: the address of the highest-priority form found, or else the frames
/// (`<iframe>`, `<embed>`) in document order that the caller may follow one level deep.
/// `candidates` holds, when something was found, the chosen address first and then the one
/// each other form saw, in the forms' order, without repeats, at most kMaxCandidates.
struct Extraction {
  std::optional<Found> found;
  std::vector<Url> frames;
  std::vector<Candidate> candidates;
  PageDetails details;
};

/// Looks for the media address in `html` (UTF-8), an HTML page fetched from `page`: a
/// `<video>`/`<audio>` element, JSON-LD, Open Graph and Twitter tags, player set-ups, and an
/// HLS or DASH manifest address anywhere, in this order. Addresses resolve against the
/// page's `<base href>` and then `page`. String concatenations, template placeholders,
/// images, subtitles and scripts are never answers. Every form is asked, so that the
/// candidates list what each of them saw; the details are read from the same parse.
///
/// Deeply nested markup makes the HTML parser's clean-up recurse deeply: call this on a
/// thread with a large stack (see RunWithLargeStack).
Extraction ExtractMedia(std::string_view html, const Url& page);

/// Appends `found` to `candidates` unless its address is there already or the list is full.
void AddCandidate(std::vector<Candidate>& candidates, const Found& found);

/// A frame's address that is itself media (by its file name extension), or nothing.
std::optional<Found> FrameAsMedia(const Url& frame);

}  // namespace tolvane::resolver
