#include "http/request_address.h"

#include "convert_iconv.h"

namespace tolvane::resolver {
namespace {

// Spaces around the address, raw or escaped ("%20"), as a browser escapes a pasted space.
std::string_view TrimSpaces(std::string_view text) {
  bool changed = true;
  while (changed) {
    changed = false;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
      text.remove_prefix(1);
      changed = true;
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
      text.remove_suffix(1);
      changed = true;
    }
    if (text.size() >= 3 &&
        (LowerAscii(text.substr(0, 3)) == "%20" || LowerAscii(text.substr(0, 3)) == "%09")) {
      text.remove_prefix(3);
      changed = true;
    }
    if (text.size() >= 3 && (LowerAscii(text.substr(text.size() - 3)) == "%20" ||
                             LowerAscii(text.substr(text.size() - 3)) == "%09")) {
      text.remove_suffix(3);
      changed = true;
    }
  }
  return text;
}

}  // namespace

std::variant<Url, AddressError> RequestAddress(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) {
    return AddressError{ResolveError::kBadAddress,
                        "The request names no page: add ?url= and the page's address."};
  }
  const std::string_view query = target.substr(question + 1);
  std::size_t at = 0;
  while (true) {
    if (query.substr(at, 4) == "url=") {
      break;
    }
    const std::size_t amp = query.find('&', at);
    if (amp == std::string_view::npos) {
      return AddressError{ResolveError::kBadAddress,
                          "The request names no page: add ?url= and the page's address."};
    }
    at = amp + 1;
  }
  std::string_view raw = query.substr(at + 4);
  if (raw.size() > kMaxAddressBytes) {
    return AddressError{ResolveError::kTooLong, "The page address is longer than " +
                                                    std::to_string(kMaxAddressBytes) + " bytes."};
  }
  std::string address(TrimSpaces(raw));
  const std::string head = LowerAscii(address.substr(0, 8));
  if (head.rfind("http%3a", 0) == 0 || head.rfind("https%3a", 0) == 0) {
    address = std::string(TrimSpaces(PercentDecode(address)));
  }
  if (address.empty()) {
    return AddressError{ResolveError::kBadAddress,
                        "The request names no page: the address after url= is empty."};
  }
  if (!IsUtf8(address)) {
    auto converted = ConvertStrict("UTF-8", "GB18030", address);
    if (!converted) {
      return AddressError{ResolveError::kBadAddress,
                          "The page address is neither UTF-8 nor GB18030 text."};
    }
    address = std::move(*converted);
  }
  auto url = ParseUrl(address);
  if (!url) {
    return AddressError{ResolveError::kBadAddress,
                        "The page address is not a valid http or https address."};
  }
  return *url;
}

}  // namespace tolvane::resolver
