/*
 * Searches, cuts, joins and converts byte strings that mix one-byte and two-byte characters. The
 * 1-based positions callers pass become 0-based offsets on entry, and TextFind turns its hit back,
 * so the result fits TextMid directly. TextFind and TextReplace compare through MatchesAt and step
 * by character, so no match begins on a trail byte as long as the start position is a character
 * boundary. Text results are built through the ByteText constructor, which cuts at the first NUL.
 */
#include "runtime/byte_text.h"

#include <cmath>
#include <limits>

namespace tolvane {
namespace {

// Wider than GBK's lead range: 0x80 and 0xFF count too, so the scans pair them with the following
// byte.
bool IsLeadByte(std::uint8_t byte) {
  return byte >= 0x80;
}

std::uint8_t FoldAscii(std::uint8_t byte) {
  return (byte >= 'a' && byte <= 'z') ? static_cast<std::uint8_t>(byte - 'a' + 'A') : byte;
}

// Compares needle with the bytes of text from 0-based offset `at`; the caller has checked that
// enough bytes remain.
bool MatchesAt(std::string_view text, std::size_t at, std::string_view needle, CaseRule rule) {
  const bool ignoreCase = rule == CaseRule::kIgnoreCase;
  for (std::size_t k = 0; k < needle.size(); ++k) {
    auto a = static_cast<std::uint8_t>(text[at + k]);
    auto b = static_cast<std::uint8_t>(needle[k]);
    // Folding works on single bytes, trail bytes included: under kIgnoreCase a trail byte 0x61
    // equals 0x41.
    if (ignoreCase ? FoldAscii(a) != FoldAscii(b) : a != b) {
      return false;
    }
  }
  return true;
}

// Length in bytes of the character that starts at 0-based offset `at`: two for a lead byte
// that has a byte after it, else one.
std::size_t CharWidthAt(std::string_view text, std::size_t at) {
  return (IsLeadByte(static_cast<std::uint8_t>(text[at])) && at + 1 < text.size()) ? 2 : 1;
}

}  // namespace

// Without a NUL, find gives npos and substr keeps everything.
ByteText::ByteText(std::string_view bytes) : bytes_(bytes.substr(0, bytes.find('\0'))) {}

std::int32_t TextLength(const ByteText& text) {
  // A ByteText never exceeds what a 32-bit count can hold in practice; clamp rather than wrap.
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(text.Size() > kMax ? kMax : text.Size());
}

ByteText TextMid(const ByteText& text, std::int32_t start, std::int32_t count) {
  const std::int32_t length = TextLength(text);
  if (start < 1 || start > length || count < 1) {
    return {};
  }
  // substr shortens a count that runs past the end: length 5, start 4, count 10 gives bytes 4 and
  // 5.
  return ByteText(
      text.View().substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(count)));
}

std::int32_t TextFind(const ByteText& text, const ByteText& needle, std::int32_t start,
                      CaseRule rule) {
  const std::string_view hay = text.View();
  const std::string_view pin = needle.View();
  if (pin.empty()) {
    return -1;
  }
  std::size_t at = start < 1 ? 0 : static_cast<std::size_t>(start - 1);
  while (at < hay.size()) {
    // The loop condition keeps this subtraction from wrapping.
    if (hay.size() - at < pin.size()) {
      return -1;
    }
    if (MatchesAt(hay, at, pin, rule)) {
      return static_cast<std::int32_t>(at + 1);
    }
    if (IsLeadByte(static_cast<std::uint8_t>(hay[at]))) {
      if (at + 1 == hay.size()) {
        return -1;
      }
      // Skipping the trail byte prevents false hits: in B0 41 42 the needle "AB" is not found,
      // although bytes 2 and 3 spell it.
      at += 2;
    } else {
      at += 1;
    }
  }
  return -1;
}

ByteText TextReplace(const ByteText& text, const ByteText& sub, const ByteText& replacement,
                     std::int32_t start, std::int32_t count, CaseRule rule) {
  const std::string_view src = text.View();
  const std::string_view pin = sub.View();
  const std::size_t from = start < 1 ? 0 : static_cast<std::size_t>(start - 1);
  if (src.empty() || pin.empty() || from >= src.size() ||
      (count != kAllOccurrences && count <= 0)) {
    return text;
  }
  std::string out(src.substr(0, from));
  out.reserve(src.size());
  // -1 never counts down to 0, so it means no limit; once a positive count reaches 0, the rest is
  // only copied.
  std::int64_t left = count == kAllOccurrences ? -1 : count;
  std::size_t at = from;
  while (at < src.size()) {
    if (left != 0 && src.size() - at >= pin.size() && MatchesAt(src, at, pin, rule)) {
      out.append(replacement.View());
      // Resumes behind the match in the source, so replacement text is never rescanned and "a" to
      // "aa" still ends.
      at += pin.size();
      if (left > 0) {
        --left;
      }
      continue;
    }
    const std::size_t width = CharWidthAt(src, at);
    out.append(src.substr(at, width));
    at += width;
  }
  return ByteText(out);
}

ByteText TextUpper(const ByteText& text) {
  std::string out(text.View());
  for (std::size_t at = 0; at < out.size();) {
    auto byte = static_cast<std::uint8_t>(out[at]);
    if (IsLeadByte(byte)) {
      at += 2;  // the trail byte stays as it is, whatever it looks like
    } else {
      out[at] = static_cast<char>(FoldAscii(byte));
      at += 1;
    }
  }
  return ByteText(out);
}

std::int32_t CharCode(const ByteText& text) {
  if (text.Empty()) {
    return 0;
  }
  // The signed cast makes bytes from 0x80 up negative: 0xCA gives -54.
  return static_cast<std::int8_t>(text.At(0));
}

std::uint8_t ToByte(std::int32_t value) {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFFu);
}

ByteText ToText(std::int32_t value) {
  return ByteText(std::to_string(value));
}

ByteText BytesToText(const ByteBuffer& bytes) {
  return ByteText(bytes.View());
}

ByteText TextConcat(std::initializer_list<ByteText> parts) {
  std::string out;
  for (const ByteText& part : parts) {
    out.append(part.View());
  }
  return ByteText(out);
}

std::int32_t TruncateToInt32(double value) {
  const double whole = std::trunc(value);
  // Written as a negated range test so that NaN, which fails both comparisons, lands here too;
  // casting such values would be undefined.
  if (!(whole >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
        whole <= static_cast<double>(std::numeric_limits<std::int32_t>::max()))) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(whole);
}

}  // namespace tolvane
