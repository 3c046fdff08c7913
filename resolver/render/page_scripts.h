// The JavaScript the tier runs in rendered pages.
#pragma once

#include <set>
#include <string>

namespace tolvane::resolver::render {

// Runs in every frame before the page's own scripts: keeps closed shadow roots and media
// elements that play without being in the document where the probe can find them, and turns
// window.open into a no-op.
extern const char* const kInitScript;

// An expression whose value is the page's media elements [{src, video, area}], looked for
// through open and closed shadow roots and same-origin frames. Elements playing one of `ads`
// are moved to their end so that the player goes on to the content.
std::string ProbeExpression(const std::set<std::string>& ads);

}  // namespace tolvane::resolver::render
