// Byte text: the program's one text type. Every text is a run of non-NUL bytes in code page
// GB18030 (a superset of GBK), positions are 1-based byte positions and lengths count bytes.
// The edge rules of the operations below are part of the program's behaviour: the resolve
// command relies on them for its results on odd input, so they must not be replaced by a
// library's conventions (0-based offsets, exceptions on bad ranges, character counting).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tolvane {

/// An immutable sequence of non-NUL bytes. An absent text and an empty text are the same value.
/// Building one from bytes that hold a NUL keeps the bytes before the first NUL.
class ByteText {
 public:
  ByteText() = default;
  /// Takes the bytes before the first NUL of `bytes` (all of them when there is none).
  ByteText(std::string_view bytes);  // NOLINT(google-explicit-constructor): literals read best
  ByteText(const char* bytes) : ByteText(std::string_view(bytes ? bytes : "")) {}  // NOLINT

  [[nodiscard]] std::string_view View() const { return bytes_; }
  [[nodiscard]] const char* CStr() const { return bytes_.c_str(); }
  [[nodiscard]] std::size_t Size() const { return bytes_.size(); }
  [[nodiscard]] bool Empty() const { return bytes_.empty(); }
  /// The byte at 0-based `index` as an unsigned value; `index` must be below Size().
  [[nodiscard]] std::uint8_t At(std::size_t index) const {
    return static_cast<std::uint8_t>(bytes_[index]);
  }

  friend bool operator==(const ByteText&, const ByteText&) = default;

 private:
  std::string bytes_;
};

/// A length-counted run of bytes that may hold NUL bytes; grows only at its end.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::string_view bytes) : bytes_(bytes) {}

  void Append(std::uint8_t byte) { bytes_.push_back(static_cast<char>(byte)); }
  void Append(std::string_view run) { bytes_.append(run); }
  void Append(const void* data, std::size_t size) {
    bytes_.append(static_cast<const char*>(data), size);
  }

  [[nodiscard]] std::string_view View() const { return bytes_; }
  [[nodiscard]] std::size_t Size() const { return bytes_.size(); }
  [[nodiscard]] bool Empty() const { return bytes_.empty(); }

  friend bool operator==(const ByteBuffer&, const ByteBuffer&) = default;

 private:
  std::string bytes_;
};

/// Number of bytes; 0 for the empty text.
std::int32_t TextLength(const ByteText& text);

/// When 1 <= start <= length and count >= 1: the bytes from byte `start` on, at most `count` of
/// them, cut at the end of the text. Otherwise the empty text. Ignores character boundaries.
ByteText TextMid(const ByteText& text, std::int32_t start, std::int32_t count);

/// How the search, replace and compare operations treat letters: every byte equal (kExact), or
/// the ASCII letters A-Z and a-z equal to their other case and every other byte equal
/// (kIgnoreCase).
enum class CaseRule { kExact, kIgnoreCase };

/// 1-based position of the first occurrence of `needle` at or after `start`, or -1.
/// `start` below 1 counts as 1; beyond the last byte gives -1. A byte >= 0x80 at a candidate
/// position starts a double-byte character: the next candidate is two bytes on, and when such a
/// byte is the last of the text the search ends. Letters compare by `rule`. An empty needle is
/// never found (-1).
std::int32_t TextFind(const ByteText& text, const ByteText& needle, std::int32_t start,
                      CaseRule rule);
inline std::int32_t TextFind(const ByteText& text, const ByteText& needle, CaseRule rule) {
  return TextFind(text, needle, 1, rule);
}

/// Marks TextReplace's count as "every occurrence".
inline constexpr std::int32_t kAllOccurrences = -1;

/// Replaces occurrences of `sub` by `replacement`, scanning from `start` by character
/// (double-byte aware as in TextFind) and resuming after each replacement, until `count`
/// replacements are made (kAllOccurrences: no limit) or the text ends; bytes before `start` stay
/// as they are. Letters compare by `rule`. The text comes back unchanged when it or `sub` is empty,
/// when `start` lies beyond its end, or when `count` is 0 or below (other than kAllOccurrences).
ByteText TextReplace(const ByteText& text, const ByteText& sub, const ByteText& replacement = {},
                     std::int32_t start = 1, std::int32_t count = kAllOccurrences,
                     CaseRule rule = CaseRule::kExact);

/// Copy with a-z turned into A-Z; a byte >= 0x80 and the byte after it are copied unchanged.
ByteText TextUpper(const ByteText& text);

/// The first byte as a signed 8-bit value (-128 to 127); 0 for the empty text.
std::int32_t CharCode(const ByteText& text);

/// The low 8 bits.
std::uint8_t ToByte(std::int32_t value);

/// Decimal digits, a leading "-" for negative values, no leading zeros or spaces.
ByteText ToText(std::int32_t value);

/// The bytes before the first NUL byte, or all bytes when there is none.
ByteText BytesToText(const ByteBuffer& bytes);

/// The bytes of all arguments in order.
ByteText TextConcat(std::initializer_list<ByteText> parts);
template <typename... Texts>
ByteText TextConcat(const ByteText& first, const Texts&... rest) {
  return TextConcat({first, ByteText(rest)...});
}

/// Converts a double to a 32-bit integer by truncation toward zero, the way the program's own
/// arithmetic does it. Values outside the 32-bit range and NaN give INT32_MIN, the "integer
/// indefinite" value that the x86 conversion the program was first built on produces.
std::int32_t TruncateToInt32(double value);

}  // namespace tolvane
