// HLS playlists and DASH manifests as a hostile origin may serve them: whatever the bytes, the
// facts stay within their bounds and hold only plain codec text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/stream_manifest.h"

namespace {

void Check(const tolvane::resolver::StreamFacts& facts) {
  using namespace tolvane::resolver;
  if (facts.variants.size() > kMaxStreamVariants)
    std::abort();
  for (const StreamVariant& variant : facts.variants) {
    if ((variant.width && (*variant.width == 0 || *variant.width > 16384)) ||
        (variant.height && (*variant.height == 0 || *variant.height > 16384)) ||
        (variant.bandwidth && *variant.bandwidth == 0) || variant.codecs.size() > kMaxCodecsBytes) {
      std::abort();
    }
    for (const char c : variant.codecs) {
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '<' || c == '\\')
        std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(tolvane::resolver::ReadHlsPlaylist(input, true));
  Check(tolvane::resolver::ReadHlsPlaylist(input, false));
  Check(tolvane::resolver::ReadDashManifest(input));
  return 0;
}
