// Fifth form: an HLS (.m3u8) or DASH (.mpd) manifest address anywhere in the page's text, in
// markup, scripts and data alike, JSON-escaped or not.
#include "extract/extract_common.h"

namespace tolvane::resolver::detail {
namespace {

// Occurrences looked at per extension: each costs a scan of up to 8 KiB around it, and a page
// of nothing but ".m3u8/" would otherwise take minutes.
constexpr int kMaxCandidates = 256;

// Bytes that end an address written into markup or script text.
bool EndsAddress(char c) {
  static constexpr std::string_view kEnds = " \t\r\n\f\"'`<>()[]{},;|^";
  return kEnds.find(c) != std::string_view::npos;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The address around the extension at `at`: back and forth to the bytes that end addresses,
// and from its scheme on when one is written into the run ("?u=https://..." keeps the inner).
std::string_view AddressAround(std::string_view text, std::size_t at, std::size_t length) {
  std::size_t begin = at;
  while (begin > 0 && !EndsAddress(text[begin - 1]) && at - begin < 4096) {
    --begin;
  }
  std::size_t end = at + length;
  while (end < text.size() && !EndsAddress(text[end]) && end - at < 4096) {
    // A JSON string's escaped closing quote: \" ends the address too.
    if (text[end] == '\\' && end + 1 < text.size() &&
        (text[end + 1] == '"' || text[end + 1] == '\'')) {
      break;
    }
    ++end;
  }
  std::string_view run = text.substr(begin, end - begin);
  const std::size_t scheme = LowerAscii(run.substr(0, at - begin)).rfind("http");
  if (scheme != std::string::npos) {
    const std::string_view rest = run.substr(scheme);
    if (rest.rfind("http://", 0) == 0 || rest.rfind("https://", 0) == 0 ||
        rest.rfind("http:\\/\\/", 0) == 0 || rest.rfind("https:\\/\\/", 0) == 0) {
      run = rest;
    }
  }
  return run;
}

}  // namespace

std::optional<Found> FindManifestAddress(const Page& page) {
  const std::string lower = LowerAscii(page.text);
  std::size_t best = std::string::npos;
  std::optional<Found> found;
  for (const std::string_view extension : {std::string_view(".m3u8"), std::string_view(".mpd")}) {
    std::size_t at = lower.find(extension);
    int candidates = 0;
    while (at != std::string::npos && at < best && candidates < kMaxCandidates) {
      const std::size_t after = at + extension.size();
      if (after >= lower.size() || !IsAlnum(lower[after])) {
        ++candidates;
        const std::string_view run = AddressAround(page.text, at, extension.size());
        auto decoded = DecodeJsEscapes(run);
        if (decoded) {
          if (auto address = Accept(page, *decoded, Strictness::kMediaName)) {
            const std::string ext = PathExtension(*address);
            if (ext == "m3u8" || ext == "mpd") {
              best = at;
              found = Found{*address, KindOf(*address), "manifest"};
              break;
            }
          }
        }
      }
      at = lower.find(extension, at + 1);
    }
  }
  return found;
}

}  // namespace tolvane::resolver::detail
