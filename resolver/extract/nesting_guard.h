// A guard for the HTML parser: gumbo checks scopes by walking its stack of open elements,
// which makes markup nested thousands deep cost time quadratic in the depth (200,000 nested
// <div> take minutes). Browsers bound the depth too (Blink's parser nests at most 512 deep).
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane::resolver {

inline constexpr std::size_t kMaxNesting = 512;

/// The length of the longest prefix of `html` in which the tree builder's stack of open
/// elements never holds more than `maxDepth` elements; the whole length when it never does.
/// The stack is modelled as the HTML5 tree builder keeps it (end tags that close nothing,
/// implied end tags, raw text, foreign content, select), never deeper than the builder keeps
/// it, so that a page a browser keeps shallow is never cut. Linear in the page.
std::size_t NestingSafeLength(std::string_view html, std::size_t maxDepth = kMaxNesting);

}  // namespace tolvane::resolver
