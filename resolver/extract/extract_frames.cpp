// Sixth form's first half: the frames a page embeds, which the resolver follows one level deep.
#include "extract/extract_common.h"

namespace tolvane::resolver::detail {

// More than the resolver follows; a page of a million frames gives no longer a list.
constexpr std::size_t kMaxFrames = 16;

std::vector<Url> FindFrames(const Page& page) {
  std::vector<Url> frames;
  for (const GumboNode* element : page.elements) {
    if (frames.size() >= kMaxFrames) {
      break;
    }
    const GumboTag tag = element->v.element.tag;
    if (tag != GUMBO_TAG_IFRAME && tag != GUMBO_TAG_EMBED) {
      continue;
    }
    for (const char* name : {"src", "data-src"}) {
      const auto value = Attribute(element, name);
      if (!value) {
        continue;
      }
      if (auto address = Accept(page, *value, Strictness::kPage)) {
        if (address->WithoutFragment() != page.base.WithoutFragment()) {
          frames.push_back(std::move(*address));
        }
        break;
      }
    }
  }
  return frames;
}

}  // namespace tolvane::resolver::detail
