/*
 * Checks and rewrites addresses as raw bytes, without a full URL parse. The length check measures
 * an address as spelled, while the encoder may triple a byte, so the limits apply before encoding.
 * Each function works on its argument alone and shares no state.
 */
#include "runtime/request_target.h"

#include <string>

namespace tolvane {

bool StartsWithIgnoringCase(std::string_view text, std::string_view lowerHead) {
  if (text.size() < lowerHead.size()) {
    return false;
  }
  // Only `text` is folded, so a capital in `lowerHead` would never match.
  for (std::size_t i = 0; i < lowerHead.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != lowerHead[i]) {
      return false;
    }
  }
  return true;
}

bool IsHttpAddress(std::string_view address) {
  return StartsWithIgnoringCase(address, "http://") || StartsWithIgnoringCase(address, "https://");
}

bool AddressPartsWithinLimits(const ByteText& address) {
  const std::string_view raw = address.View();
  const std::size_t schemeEnd = raw.find("://");
  const std::size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const std::size_t objectStart = raw.find_first_of("/?#", authorityStart);
  const std::string_view authority = raw.substr(authorityStart, objectStart - authorityStart);
  const std::string_view object =
      objectStart == std::string_view::npos ? std::string_view{} : raw.substr(objectStart);
  std::string_view user;
  std::string_view password;
  // The last "@" ends the user info, but the first ":" splits it, so a password may contain both.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const std::size_t colon = info.find(':');
    user = info.substr(0, colon);
    password = colon == std::string_view::npos ? std::string_view{} : info.substr(colon + 1);
  }
  return object.size() <= kMaxObjectBytes && user.size() <= kMaxUserBytes &&
         password.size() <= kMaxPasswordBytes;
}

ByteText CutFragment(const ByteText& object) {
  const std::string_view bytes = object.View();
  return ByteText(bytes.substr(0, bytes.find('#')));
}

ByteText EncodeRequestTarget(const ByteText& object) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
  std::string out;
  out.reserve(object.Size());
  for (const char ch : object.View()) {
    // Unsigned, so bytes from 0x80 up don't turn negative and index outside kHex: 0xBB becomes
    // "%BB".
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte >= 0x7F || kUnsafe.find(ch) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return ByteText(out);
}

}  // namespace tolvane
