// Conversion between the program's byte text (GB18030, code page 54936) and the UTF-16 of the
// Windows W functions.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::win32 {

/// Decodes GB18030 bytes. A byte that does not begin a valid sequence becomes the lone low
/// surrogate U+DC00 + byte, so that ToGb18030 gives it back unchanged: whatever bytes the
/// program writes into an edit box read back byte for byte.
std::wstring FromGb18030(std::string_view bytes);

/// Encodes UTF-16. A lone surrogate U+DC80..U+DCFF gives back its byte; any other lone
/// surrogate becomes "?".
std::string ToGb18030(std::wstring_view text);

/// UTF-16 to the multibyte code page `codePage` (CP_UTF8 for UTF-8), for the console and for
/// pipes; what the code page cannot carry becomes its default character.
std::string ToCodePage(std::wstring_view text, unsigned codePage);

/// True when `text` holds a byte that FromGb18030 had to carry as an escape.
bool HasByteEscapes(std::wstring_view text);

}  // namespace tolvane::win32
