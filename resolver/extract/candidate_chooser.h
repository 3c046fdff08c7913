// Which of a page's candidate addresses is the answer: the rules that pass over pieces of
// addresses and teaser players, kept in one place so that every form judges them alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "extract/extract.h"
#include "url/url.h"

namespace tolvane::resolver {

/// True when `text[begin, end)`, a candidate address written into `text` (a script, an
/// attribute value), is only a piece of an address the page builds at run time: a quoted
/// string joined by `+` (or `+=`) just outside its quotes (`base + '/manifest.mpd'`,
/// `'/v/' + id + '.mp4'`), or a root-relative path right after a closing `}`, `)` or `]`
/// (`${base}/x.m3u8`, `host()/x.mpd`). Resolving such a piece against the page names an
/// address the page never loads.
bool IsAddressPiece(std::string_view text, std::size_t begin, std::size_t end);

/// What a <video> or <audio> element's markup says of the player it is.
struct PlayerTraits {
  bool controls = false;
  bool muted = false;
  bool loop = false;
  bool autoplay = false;
  std::optional<std::uint32_t> width;  ///< the width attribute in pixels, when it gives one
  std::optional<std::uint32_t> height;
};

/// A width or height attribute as HTML reads it: leading digits after spaces, in pixels
/// (capped at 100000); nothing for a percentage, an empty or a non-numeric value.
std::optional<std::uint32_t> ParseDimension(std::string_view value);

/// A media element's answer and what its markup says of it.
struct PlayerCandidate {
  Found found;
  PlayerTraits traits;
};

/// The main player among `candidates`, given in document order: one with `controls` over one
/// without; then one that is not muted, looping and autoplaying all at once (a teaser or a
/// background) over one that is; then the larger by its width and height attributes, when
/// both give them; else the first in the document. Nothing when there are none, and nothing
/// while the main player still waits for its source: when the one chosen is a teaser, or at
/// most a quarter the size of a <video> of `sourceless` (the page's video elements that name
/// no address, whose player script sets it at run time), and that one is no teaser itself.
std::optional<Found> ChoosePlayer(const std::vector<PlayerCandidate>& candidates,
                                  const std::vector<PlayerTraits>& sourceless = {});

/// True when `file` names a segment file type (ts, m4s, aac, cmfv, cmfa, m4f).
bool IsSegmentFile(const Url& file);

/// True when `file` is a segment of `manifest`: a segment file (IsSegmentFile) under
/// the manifest's own directory on the same origin. A page that names both is answered
/// with the manifest, which plays the whole stream, not one piece of it.
bool IsSegmentOf(const Url& file, const Url& manifest);

}  // namespace tolvane::resolver
