// Sixth form's first half: the frames a page embeds, which the resolver follows one level deep.
#include "extract_common.h"

namespace tolvane::resolver::detail {

std::vector<Url> FindFrames(const Page& page) {
  std::vector<Url> frames;
  for (const GumboNode* element : page.elements) {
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
