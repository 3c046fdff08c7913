#include "text_gtk.h"

#include <glib.h>

#include <array>
#include <cstdint>

#include "convert_iconv.h"

namespace tolvane::gtk {
namespace {

// One iconv descriptor per direction for the program's life; the UI thread is the only user.
Iconv& GbToUtf8() {
  static Iconv converter("UTF-8", "GB18030");
  return converter;
}

Iconv& Utf8ToGb() {
  static Iconv converter("GB18030", "UTF-8");
  return converter;
}

// Converts one whole character, appending it to `out`; false when it does not convert
// completely.
bool Convert(Iconv& converter, std::string_view in, std::string& out) {
  return converter.AppendStrict(in, out);
}

void AppendCodePoint(char32_t cp, std::string& out) {
  std::array<char, 6> buf{};
  const gint n = g_unichar_to_utf8(static_cast<gunichar>(cp), buf.data());
  out.append(buf.data(), static_cast<std::size_t>(n));
}

// The length of the GB18030 character that starts at `s` by its byte pattern, 0 when the bytes
// cannot start one.
std::size_t SequenceLength(std::string_view s) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) {
    return 1;
  }
  if (b0 == 0x80 || b0 == 0xFF || s.size() < 2) {
    return 0;
  }
  const auto b1 = static_cast<std::uint8_t>(s[1]);
  if ((b1 >= 0x40 && b1 <= 0x7E) || (b1 >= 0x80 && b1 <= 0xFE)) {
    return 2;
  }
  if (b1 >= 0x30 && b1 <= 0x39 && s.size() >= 4) {
    const auto b2 = static_cast<std::uint8_t>(s[2]);
    const auto b3 = static_cast<std::uint8_t>(s[3]);
    if (b2 >= 0x81 && b2 <= 0xFE && b3 >= 0x30 && b3 <= 0x39) {
      return 4;
    }
  }
  return 0;
}

bool IsRawByteCodePoint(char32_t cp) {
  return cp >= kRawByteBase + 0x80 && cp <= kRawByteBase + 0xFF;
}

}  // namespace

std::string ToUtf8(const ByteText& text) {
  const std::string_view in = text.View();
  std::string out;
  out.reserve(in.size());
  std::string utf8;
  std::string back;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto byte = static_cast<std::uint8_t>(in[i]);
    if (byte < 0x80) {
      out.push_back(in[i]);
      ++i;
      continue;
    }
    const std::size_t n = SequenceLength(in.substr(i));
    bool taken = false;
    if (n > 0) {
      const std::string_view seq = in.substr(i, n);
      utf8.clear();
      back.clear();
      // A character counts only when it converts back to the same bytes and is not one of the
      // raw-byte code points; anything else travels byte by byte.
      if (Convert(GbToUtf8(), seq, utf8) && !utf8.empty() &&
          !IsRawByteCodePoint(g_utf8_get_char(utf8.c_str())) && Convert(Utf8ToGb(), utf8, back) &&
          back == seq) {
        out += utf8;
        i += n;
        taken = true;
      }
    }
    if (!taken) {
      AppendCodePoint(kRawByteBase + byte, out);
      ++i;
    }
  }
  return out;
}

ByteText FromUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto byte = static_cast<std::uint8_t>(utf8[i]);
    if (byte < 0x80) {
      out.push_back(utf8[i]);
      ++i;
      continue;
    }
    const gunichar cp =
        g_utf8_get_char_validated(utf8.data() + i, static_cast<gssize>(utf8.size() - i));
    if (cp == static_cast<gunichar>(-1) || cp == static_cast<gunichar>(-2)) {
      out.push_back(utf8[i]);
      ++i;
      continue;
    }
    const auto n = static_cast<std::size_t>(g_utf8_skip[byte]);
    if (IsRawByteCodePoint(cp)) {
      out.push_back(static_cast<char>(cp - kRawByteBase));
    } else if (!Convert(Utf8ToGb(), utf8.substr(i, n), out)) {
      out += '?';  // every code point has a GB18030 form; this is only reached without iconv
    }
    i += n;
  }
  return ByteText(out);
}

}  // namespace tolvane::gtk
