// IDNA by Windows' IdnToAscii (normaliz.dll): the UTF-8 name as UTF-16, strictly decoded, and
// the ASCII answer back. No IDN_USE_STD3_ASCII_RULES: like libidn2 without its STD3 flag, it
// lets "_" through, which the caller's own host check keeps.
#include <windows.h>

#include <climits>
#include <string>

#include "url/idna.h"

namespace tolvane::resolver {

std::optional<std::string> IdnaToAscii(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX) ||
      utf8.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const int inLength = static_cast<int>(utf8.size());
  const int wideLength =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inLength, nullptr, 0);
  if (wideLength <= 0) {
    return std::nullopt;
  }
  std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inLength, wide.data(),
                          wideLength) != wideLength) {
    return std::nullopt;
  }
  const int asciiLength = IdnToAscii(0, wide.data(), wideLength, nullptr, 0);
  if (asciiLength <= 0) {
    return std::nullopt;
  }
  std::wstring ascii(static_cast<std::size_t>(asciiLength), L'\0');
  if (IdnToAscii(0, wide.data(), wideLength, ascii.data(), asciiLength) != asciiLength) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(ascii.size());
  for (const wchar_t c : ascii) {
    if (c == L'\0' || c > 0x7F) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace tolvane::resolver
