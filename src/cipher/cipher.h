// The resolver prefix cipher: a keystream cipher of the program's own, close to RC4 but not
// equal to it. Its 1-based indices carry a +1 into the next step, so in the keystream i visits
// the even table positions only; a textbook RC4 does not decipher its cipher texts.
#pragma once

#include <cstdint>

#include "runtime/byte_text.h"

namespace tolvane {

/// The value of a text of hexadecimal digits (either case). Each byte multiplies the value by 16
/// and adds the digit's value, or -2 for a byte that is no hexadecimal digit; the value is kept
/// as a 32-bit integer after each step (see TruncateToInt32). The empty text gives 0.
std::int32_t HexDigitsValue(const ByteText& digits);

/// Deciphers `cipherText`: hexadecimal byte values, two digits each, commas anywhere as
/// separators, with `key` used cyclically (its first 256 bytes at most; an empty key is all 0).
/// The result ends before the first byte that deciphers to 0. Never fails.
ByteText DecipherHexText(const ByteText& cipherText, const ByteText& key);

/// The inverse of DecipherHexText: each byte of `plain` enciphered with `key`, written as two
/// upper-case hexadecimal digits and a comma ("AB,CD,"). Deciphering the result gives back
/// `plain` (which, being a ByteText, holds no 0 byte).
ByteText EncipherToHexText(const ByteText& plain, const ByteText& key);

}  // namespace tolvane
