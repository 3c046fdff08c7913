// GB18030 one character at a time, from the project's own tables (gen_gb18030_table.py): the
// Windows builds cannot rely on code page 54936, which Wine lacks and whose tables have gaps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::gb18030 {

/// One decoded character: its code point and how many bytes it took (1, 2 or 4). A length of 0
/// means no character starts there.
struct Character {
  char32_t codePoint = 0;
  std::size_t length = 0;
};

/// The character at the start of `bytes`: ASCII, a mapped two-byte code, or a four-byte code of
/// the Basic Multilingual Plane (by table) or above it (by arithmetic, up to U+10FFFF). Length 0
/// for a byte that starts none, for an unmapped code, for a sequence cut off by the end of
/// `bytes`, and for empty `bytes`.
Character Decode(std::string_view bytes);

/// Appends the GB18030 bytes of `codePoint` to `out` and gives true; gives false and leaves
/// `out` as it was for a surrogate, for a code point above U+10FFFF and for one the tables do
/// not map.
bool Append(char32_t codePoint, std::string& out);

}  // namespace tolvane::gb18030
