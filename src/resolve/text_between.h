// Cutting the video address out of a resolver page between two fixed HTML fragments.
#pragma once

#include "runtime/byte_text.h"

namespace tolvane {

/// The fragment that stands right before the address in a resolver page: five lines, the first
/// four ending in CR LF, 140 bytes in all.
const ByteText& StartMarker();

/// The fragment that stands right after the address: three lines, the first two ending in
/// CR LF, 98 bytes in all. It begins with the double quote that closes the address's attribute.
const ByteText& EndMarker();

/// The text between the first occurrence of `startMarker` (ASCII case folded, double-byte rule
/// of TextFind) and the first occurrence of `endMarker` searched from the start marker's
/// position plus the end marker's length. Empty when the start marker is absent, when no end
/// marker follows, or when the end marker begins before the start marker's end.
ByteText TextBetween(const ByteText& text, const ByteText& startMarker, const ByteText& endMarker);

}  // namespace tolvane
