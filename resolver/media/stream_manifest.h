// What an HLS or DASH manifest says of its stream: the variants a player chooses among and
// whether the stream is live. Read from the bytes the media check brought back, which may be
// the manifest's start only; every count and field is bounded, since the manifest is the
// origin's and may be hostile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::resolver {

/// One variant (an HLS EXT-X-STREAM-INF, a DASH Representation), each field where the
/// manifest gives it.
struct StreamVariant {
  std::optional<std::uint32_t> width;      ///< pixels, 1..16384
  std::optional<std::uint32_t> height;     ///< pixels, 1..16384
  std::optional<std::uint64_t> bandwidth;  ///< bits per second, 1..10^12
  std::string codecs;                      ///< RFC 6381 list, at most kMaxCodecsBytes, or empty

  bool operator==(const StreamVariant&) const = default;
};

struct StreamFacts {
  /// In the manifest's order, at most kMaxStreamVariants.
  std::vector<StreamVariant> variants;
  /// True for a live stream, false for one that is all there (VOD); nothing when the bytes do
  /// not tell (an HLS master, whose media playlists would; a manifest cut short).
  std::optional<bool> live;

  [[nodiscard]] bool Empty() const { return variants.empty() && !live; }
};

inline constexpr std::size_t kMaxStreamVariants = 32;
inline constexpr std::size_t kMaxCodecsBytes = 128;
/// The most of a manifest the check asks for and reads.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

/// An HLS playlist's facts. `complete` says whether `text` is the whole playlist (a media
/// playlist without EXT-X-ENDLIST is live only then). Anything else than a playlist: nothing.
StreamFacts ReadHlsPlaylist(std::string_view text, bool complete);

/// The address (as written, maybe relative) of an HLS master's first variant playlist: the
/// first URI line after an EXT-X-STREAM-INF; empty for none. Whether a master is live is told
/// by its media playlists.
std::string FirstVariantUri(std::string_view text);

/// A DASH MPD's facts (its type, and every Representation with what its AdaptationSet gives
/// it). A document with a DTD is refused (no entity is ever expanded); a document cut short
/// keeps what came before the cut.
StreamFacts ReadDashManifest(std::string_view xml);

}  // namespace tolvane::resolver
