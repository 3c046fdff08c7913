// What the media check learnt of the candidate it confirmed, for the answer's candidates list:
// what a download tool needs besides the address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/stream_manifest.h"

namespace tolvane::resolver {

struct MediaFacts {
  std::string contentType;              ///< the bare, lower-case type; empty when none was sent
  std::optional<std::uint64_t> length;  ///< the whole file's bytes, where the response said
  /// The request headers the address needed to answer with media, in the order sent (the
  /// Referer, then the page's cookies); empty when a plain request did.
  std::vector<std::pair<std::string, std::string>> headers;
  StreamFacts stream;  ///< for a manifest: its variants and whether it is live

  bool operator==(const MediaFacts& other) const {
    return contentType == other.contentType && length == other.length && headers == other.headers &&
           stream.variants == other.stream.variants && stream.live == other.stream.live;
  }
};

}  // namespace tolvane::resolver
