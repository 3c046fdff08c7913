// Byte text (GB18030) to UTF-8 for GTK and back, losslessly: bytes that are not valid GB18030
// travel as code points of their own, so whatever the program writes into a widget reads back
// byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "runtime/byte_text.h"

namespace tolvane::gtk {

/// Each byte that does not start a valid GB18030 character stands as U+10FF00 + byte (the end
/// of plane 16's private use area). A valid character whose code point falls in that range is
/// carried byte by byte the same way, so the mapping stays one to one.
inline constexpr char32_t kRawByteBase = 0x10FF00;

/// The UTF-8 form of GB18030 bytes; every byte string maps, and back again unchanged.
std::string ToUtf8(const ByteText& text);

/// GB18030 bytes for UTF-8 text, turning the raw-byte code points back into their bytes.
/// Invalid UTF-8 (never produced by GTK) is taken byte by byte.
ByteText FromUtf8(std::string_view utf8);

}  // namespace tolvane::gtk
