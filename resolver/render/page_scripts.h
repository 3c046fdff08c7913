// The JavaScript the tier runs in rendered pages.
#pragma once

#include <cstddef>
#include <set>
#include <string>

namespace tolvane::resolver::render {

// Runs in every frame before the page's own scripts: keeps closed shadow roots and media
// elements that play without being in the document where the probe can find them, and turns
// window.open into a no-op.
extern const char* const kInitScript;

// The most media elements a probe reports; a page's further ones are not looked at.
inline constexpr std::size_t kMaxPlayersProbed = 200;

// An expression whose value is the page's media elements [{src, video, area, muted, loop,
// autoplay, controls, sourced}], looked for through open and closed shadow roots and
// same-origin frames, at most kMaxPlayersProbed. Elements playing one of `ads` are moved to
// their end so that the player goes on to the content.
std::string ProbeExpression(const std::set<std::string>& ads);

// An expression whose value is the point {x, y} where a user would press play, or null.
extern const char* const kClickTargetExpression;

}  // namespace tolvane::resolver::render
