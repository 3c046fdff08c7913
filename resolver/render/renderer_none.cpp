#include "render/render.h"

namespace tolvane::resolver {

// The Windows build drives no browser yet: the service answers from the page's markup alone.
std::string DefaultBrowser() {
  return {};
}

std::unique_ptr<Renderer> MakeRenderer(RenderOptions /*options*/) {
  return nullptr;
}

}  // namespace tolvane::resolver
