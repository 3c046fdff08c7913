// IDNA by libidn2: nontransitional mapping ("ß" stays "ß", as current browsers do) after NFC.
#include <idn2.h>

#include <memory>

#include "url/idna.h"

namespace tolvane::resolver {

std::optional<std::string> IdnaToAscii(std::string_view utf8) {
  // No name is no host; libidn2 reads a NUL-terminated string, so a NUL would cut it short.
  if (utf8.empty() || utf8.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string input(utf8);
  char* converted = nullptr;
  if (idn2_to_ascii_8z(input.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) !=
      IDN2_OK) {
    return std::nullopt;
  }
  const std::unique_ptr<char, decltype(&idn2_free)> owner(converted, &idn2_free);
  return std::string(converted);
}

}  // namespace tolvane::resolver
