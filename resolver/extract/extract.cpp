// The order of the forms, the page's base address, and media recognised by the response.
#include "extract/extract.h"

#include "extract/candidate_chooser.h"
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

void AddCandidate(std::vector<Candidate>& candidates, const Found& found) {
  if (candidates.size() >= kMaxCandidates) {
    return;
  }
  for (const Candidate& known : candidates) {
    if (known.media.href == found.media.href) {
      return;
    }
  }
  candidates.push_back({found.media, found.kind, found.form});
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
  result.details = detail::FindPageDetails(parsed);
  // Every form is asked: the first that finds gives the answer, the others what they saw too.
  std::vector<Found> seen;
  for (auto form : {detail::FindMediaElement, detail::FindJsonLd, detail::FindMetaTags,
                    detail::FindPlayerSetup, detail::FindManifestAddress}) {
    if (auto found = form(parsed)) {
      seen.push_back(std::move(*found));
    }
  }
  if (!seen.empty()) {
    result.found = seen.front();
    // A stream's segment named before its manifest (a poster clip, a first segment preloaded)
    // plays a few seconds: the manifest anywhere in the page is the whole of it.
    if (IsSegmentFile(result.found->media)) {
      if (auto manifest = detail::FindManifestAddress(parsed);
          manifest && IsSegmentOf(result.found->media, manifest->media)) {
        result.found = std::move(manifest);
      }
    }
    result.candidates.push_back({result.found->media, result.found->kind, result.found->form});
    for (const Found& other : seen) {
      AddCandidate(result.candidates, other);
    }
    // Then the page's other players (a teaser, a second clip), in document order.
    for (const Found& player : detail::FindMediaElements(parsed)) {
      AddCandidate(result.candidates, player);
    }
    return result;
  }
  result.frames = detail::FindFrames(parsed);
  return result;
}

std::optional<Found> FrameAsMedia(const Url& frame) {
  if (!IsMediaExtension(PathExtension(frame))) {
    return std::nullopt;
  }
  return Found{frame, KindOf(frame), "iframe"};
}

}  // namespace tolvane::resolver
