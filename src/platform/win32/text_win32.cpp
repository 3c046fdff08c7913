/*
 * Converts text between GB18030 bytes, UTF-16 and other code pages. A byte that cannot be decoded
 * crosses into UTF-16 as a lone low surrogate, which the way back turns into the same byte. Code
 * that scans the UTF-16 has to step over a surrogate pair as a whole, since its low half can lie
 * in the range of these escapes.
 */
#include "platform/win32/text_win32.h"

#include <windows.h>

#include <cstdint>

#include "gb18030.h"

namespace tolvane::win32 {
namespace {

constexpr wchar_t kEscapeBase = 0xDC00;

}  // namespace

std::wstring FromGb18030(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const gb18030::Character c = gb18030::Decode(bytes.substr(i));
    // Only this one byte is used up, so decoding resumes at the very next one.
    if (c.length == 0) {
      out.push_back(static_cast<wchar_t>(kEscapeBase + static_cast<unsigned char>(bytes[i])));
      ++i;
      continue;
    }
    const auto cp = static_cast<std::uint32_t>(c.codePoint);
    // U+1F600 less 0x10000 is 0xF600: its upper bits give 0xD83D, its low ten bits 0xDE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
    i += c.length;
  }
  return out;
}

std::string ToGb18030(std::wstring_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto unit = static_cast<std::uint32_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n &&
        static_cast<std::uint32_t>(text[i + 1]) >= 0xDC00 &&
        static_cast<std::uint32_t>(text[i + 1]) <= 0xDFFF) {
      const std::uint32_t cp =
          0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00);
      gb18030::Append(cp, out);
      // Left for the next round, a low half in U+DC80..U+DCFF would be written as a raw byte.
      ++i;
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out.push_back(static_cast<char>(unit - kEscapeBase));
    } else if (!gb18030::Append(unit, out)) {
      out.push_back('?');  // a lone surrogate, or a code unit the tables do not map
    }
  }
  return out;
}

std::string ToCodePage(std::wstring_view text, unsigned codePage) {
  // WideCharToMultiByte takes a length of zero as an error.
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int needed =
      WideCharToMultiByte(codePage, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) {
    return {};
  }
  std::string out(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(codePage, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
  return out;
}

bool HasByteEscapes(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<std::uint32_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      ++i;  // a pair from a four-byte code; its low half is no escape
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      return true;
    }
  }
  return false;
}

}  // namespace tolvane::win32
