// A guard for the HTML parser: gumbo checks scopes by walking its stack of open elements,
// which makes markup nested thousands deep cost time quadratic in the depth (200,000 nested
// <div> take minutes). Browsers bound the depth too (Blink's parser nests at most 512 deep).
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane::resolver {

inline constexpr std::size_t kMaxNesting = 512;

/// The length of the longest prefix of `html` in which the open elements (start tags less end
/// tags, void and self-closing elements and elements whose end tag is implied left out) never
/// exceed `maxDepth`; the whole length when they never do. A rough count by design: it only
/// decides where to cut a hostile page, the parser reads what is kept.
std::size_t NestingSafeLength(std::string_view html, std::size_t maxDepth = kMaxNesting);

}  // namespace tolvane::resolver
