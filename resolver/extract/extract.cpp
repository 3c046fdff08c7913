// The order of the forms, the page's base address, and media recognised by the response.
#include "extract/extract.h"

#include "extract/extract_common.h"
#include "extract/nesting_guard.h"

namespace tolvane::resolver {
namespace {

using detail::Page;

// Documents one page is parsed into at most; 8 MiB of the shortest deep markup gives fewer.
constexpr std::size_t kMaxPieces = 8192;

// The elements in document order, without recursion: pages nest arbitrarily deep.
std::vector<const GumboNode*> ElementsInOrder(const GumboNode* root) {
  std::vector<const GumboNode*> elements;
  std::vector<const GumboNode*> pending = {root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) {
      continue;
    }
    elements.push_back(node);
    const GumboVector& children = node->v.element.children;
    for (unsigned i = children.length; i > 0; --i) {
      pending.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
    }
  }
  return elements;
}

bool InTemplate(const GumboNode* node) {
  for (const GumboNode* up = node->parent; up != nullptr; up = up->parent) {
    if (up->type == GUMBO_NODE_TEMPLATE) {
      return true;
    }
  }
  return false;
}

}  // namespace

const char* MediaKindName(MediaKind kind) {
  switch (kind) {
    case MediaKind::kHls:
      return "hls";
    case MediaKind::kDash:
      return "dash";
    case MediaKind::kFile:
      break;
  }
  return "file";
}

Extraction ExtractMedia(std::string_view html, const Url& page) {
  Page parsed;
  // The parser's scope checks cost time in the depth of its stack of open elements, so markup
  // is never handed over deeper than kMaxNesting: where it would go deeper, the page is cut
  // and what follows is parsed as a document of its own. Browsers keep such content too (Blink
  // makes what lies past its depth limit siblings at that depth), so a player after a deep run
  // is still the page's player. Each piece holds at least kMaxNesting start tags, which bounds
  // their number by the page's size.
  std::string_view rest = html;
  while (!rest.empty() && parsed.outputs.size() < kMaxPieces) {
    const std::size_t keep = NestingSafeLength(rest);
    if (keep == 0) {
      break;
    }
    parsed.outputs.push_back(detail::ParseHtml(rest.substr(0, keep)));
    std::vector<const GumboNode*> elements = ElementsInOrder(parsed.outputs.back()->root);
    parsed.elements.insert(parsed.elements.end(), elements.begin(), elements.end());
    rest.remove_prefix(keep);
  }
  parsed.base = page;
  // The document's base is the first HTML <base> in tree order that has an href; one with
  // only a target does not end the search. Template contents are not in the tree, and an href
  // that gives no http(s) address leaves the page's own.
  for (const GumboNode* element : parsed.elements) {
    if (element->v.element.tag != GUMBO_TAG_BASE ||
        element->v.element.tag_namespace != GUMBO_NAMESPACE_HTML || InTemplate(element)) {
      continue;
    }
    if (const auto href = detail::Attribute(element, "href")) {
      if (auto base = ResolveUrl(page, *href)) {
        parsed.base = *base;
      }
      break;
    }
  }
  Extraction result;
  for (auto form : {detail::FindMediaElement, detail::FindJsonLd, detail::FindMetaTags,
                    detail::FindPlayerSetup, detail::FindManifestAddress}) {
    result.found = form(parsed);
    if (result.found) {
      return result;
    }
  }
  result.frames = detail::FindFrames(parsed);
  return result;
}

std::optional<Found> FrameAsMedia(const Url& frame) {
  if (!detail::IsMediaExtension(detail::PathExtension(frame))) {
    return std::nullopt;
  }
  return Found{frame, detail::KindOf(frame), "iframe"};
}

std::optional<MediaKind> MediaKindOfResponse(std::string_view contentType, std::string_view head,
                                             const Url& address) {
  std::string type = LowerAscii(contentType.substr(0, contentType.find(';')));
  type.erase(0, type.find_first_not_of(" \t"));
  type.erase(type.find_last_not_of(" \t") + 1);
  if (type.find("mpegurl") != std::string::npos) {
    return MediaKind::kHls;
  }
  if (type == "application/dash+xml") {
    return MediaKind::kDash;
  }
  if (type.rfind("video/", 0) == 0 || type.rfind("audio/", 0) == 0) {
    return MediaKind::kFile;
  }
  // Manifests served as text or bytes, and media files served as bytes, show by their start.
  std::string_view body = head;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    body.remove_prefix(3);
  }
  if (body.rfind("#EXTM3U", 0) == 0) {
    return MediaKind::kHls;
  }
  if (type.empty() || type == "text/plain" || type == "application/octet-stream" ||
      type == "application/xml" || type == "text/xml" || type == "binary/octet-stream") {
    const std::size_t mpd = body.substr(0, 1024).find("<MPD");
    if (mpd != std::string_view::npos) {
      return MediaKind::kDash;
    }
    if (type != "text/plain" && type != "application/xml" && type != "text/xml") {
      if (body.size() >= 8 && body.substr(4, 4) == "ftyp") {
        return MediaKind::kFile;
      }
      if (body.substr(0, 4) == "\x1A\x45\xDF\xA3") {
        return MediaKind::kFile;
      }
      if (type != "" && detail::IsMediaExtension(detail::PathExtension(address))) {
        return detail::KindOf(address);
      }
    }
  }
  return std::nullopt;
}

}  // namespace tolvane::resolver
