// Fifth form: an HLS (.m3u8) or DASH (.mpd) manifest address anywhere in the page, in text,
// attributes, scripts and data alike, JSON-escaped or not.
#include "extract/candidate_chooser.h"
#include "extract/extract_common.h"

namespace tolvane::resolver::detail {
namespace {

// Occurrences looked at per page: each costs a scan of up to 8 KiB around it, and a page
// of nothing but ".m3u8/" would otherwise take minutes.
constexpr int kMaxCandidates = 256;

// Bytes that end an address written into markup or script text. Not ";": addresses hold it,
// and a page's "&amp;" in a script is part of the address it names.
bool EndsAddress(char c) {
  static constexpr std::string_view kEnds = " \t\r\n\f\"'`<>()[]{},|^";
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

// The first manifest address in `text`, either extension, by its position; `candidates`
// counts the occurrences looked at, page-wide.
std::optional<Found> FindIn(const Page& page, std::string_view text, int& candidates) {
  const std::string lower = LowerAscii(text);
  std::size_t best = std::string::npos;
  std::optional<Found> found;
  for (const std::string_view extension : {std::string_view(".m3u8"), std::string_view(".mpd")}) {
    std::size_t at = lower.find(extension);
    while (at != std::string::npos && at < best && candidates < kMaxCandidates) {
      const std::size_t after = at + extension.size();
      if (after >= lower.size() || !IsAlnum(lower[after])) {
        ++candidates;
        const std::string_view run = AddressAround(text, at, extension.size());
        const auto runBegin = static_cast<std::size_t>(run.data() - text.data());
        auto decoded = IsAddressPiece(text, runBegin, runBegin + run.size()) ? std::nullopt
                                                                             : DecodeJsEscapes(run);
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

}  // namespace

// The page's strings as a browser reads them, in document order: attribute values and text
// with their character references decoded by the parser, script text and comments as written.
std::optional<Found> FindManifestAddress(const Page& page) {
  int candidates = 0;
  std::vector<const GumboNode*> pending;
  // Last document first: the stack takes them in document order.
  for (auto output = page.outputs.rbegin(); output != page.outputs.rend(); ++output) {
    pending.push_back((*output)->root);
  }
  while (!pending.empty() && candidates < kMaxCandidates) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA ||
        node->type == GUMBO_NODE_COMMENT) {
      if (auto found = FindIn(page, node->v.text.text, candidates)) {
        return found;
      }
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) {
      continue;
    }
    const GumboVector& attributes = node->v.element.attributes;
    for (unsigned i = 0; i < attributes.length; ++i) {
      const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
      if (auto found = FindIn(page, attribute->value, candidates)) {
        return found;
      }
    }
    const GumboVector& children = node->v.element.children;
    for (unsigned i = children.length; i > 0; --i) {
      pending.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
    }
  }
  return std::nullopt;
}

}  // namespace tolvane::resolver::detail
