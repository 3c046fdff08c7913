#include "http/request_address.h"

#include <algorithm>
#include <optional>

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The byte of the escape "%XX" at `at`, or -1 when none stands there.
int EscapeAt(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size() || text[at] != '%') {
    return -1;
  }
  const int high = HexValue(text[at + 1]);
  const int low = HexValue(text[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// How many bytes the GB18030 character starting with `bytes` takes: 1 (ASCII), 2, 4, or 0
// when `bytes` holds too few of them yet; -1 when no character starts so.
int Gb18030Length(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (at(0) < 0x80) {
    return 1;
  }
  if (at(0) == 0x80 || at(0) == 0xFF) {
    return -1;
  }
  if (bytes.size() < 2) {
    return 0;
  }
  if ((at(1) >= 0x40 && at(1) <= 0x7E) || (at(1) >= 0x80 && at(1) <= 0xFE)) {
    return 2;
  }
  if (at(1) < 0x30 || at(1) > 0x39) {
    return -1;
  }
  if (bytes.size() < 4) {
    return 0;
  }
  return at(2) >= 0x81 && at(2) <= 0xFE && at(3) >= 0x30 && at(3) <= 0x39 ? 4 : -1;
}

// A run of escapes in a path that is not UTF-8 is the desktop program's GB18030 (its libcurl
// percent-encodes the bytes of what the user pasted): it is read as GB18030 and written as
// the UTF-8 escapes a browser's address bar sends. A GB18030 character may end in a byte
// libcurl leaves raw ("%81@"), which the run takes in. A run that is UTF-8 stays as it is,
// byte for byte, as does one that is neither: the origin gets it as it was sent.
std::string RecodeGb18030Escapes(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (EscapeAt(path, i) < 0x80) {
      out += path[i++];
      continue;
    }
    // The run of escapes from here, decoded.
    std::size_t end = i;
    std::string bytes;
    for (int byte = EscapeAt(path, end); byte >= 0; byte = EscapeAt(path, end)) {
      bytes += static_cast<char>(byte);
      end += 3;
    }
    std::optional<std::string> utf8;
    if (!IsUtf8(bytes)) {
      // Whole characters only: take raw bytes after the run while its last one is cut short.
      std::size_t whole = 0;
      while (whole < bytes.size()) {
        int length = Gb18030Length(std::string_view(bytes).substr(whole));
        while (length == 0 && end < path.size() && EscapeAt(path, end) < 0 &&
               static_cast<unsigned char>(path[end]) >= 0x30 &&
               static_cast<unsigned char>(path[end]) < 0x7F) {
          bytes += path[end++];
          length = Gb18030Length(std::string_view(bytes).substr(whole));
        }
        if (length <= 0) {
          break;
        }
        whole += static_cast<std::size_t>(length);
      }
      if (whole == bytes.size()) {
        utf8 = ConvertStrict("UTF-8", "GB18030", bytes);
      }
    }
    if (!utf8) {
      // Keep the run as it stood (its escapes only; raw bytes taken in are copied next).
      std::size_t escapes = i;
      while (EscapeAt(path, escapes) >= 0) {
        escapes += 3;
      }
      out.append(path.substr(i, escapes - i));
      i = escapes;
      continue;
    }
    for (const char c : *utf8) {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
    i = end;
  }
  return out;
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
  // The path's escapes, read as the desktop program wrote them. Not the query: its encoding is
  // the site's choice (the GBK forms of older sites), and an address copied from such a site
  // carries it already escaped. Not the user name and password, which are compared byte for
  // byte; not the host, which IDNA has made ASCII.
  const std::size_t authority = url->href.find("://") + 3;
  const std::size_t pathStart = url->href.find_first_of("/?#", authority);
  if (pathStart != std::string::npos && url->href[pathStart] == '/') {
    const std::size_t pathEnd =
        std::min(url->href.find_first_of("?#", pathStart), url->href.size());
    const std::string_view path =
        std::string_view(url->href).substr(pathStart, pathEnd - pathStart);
    if (path.find('%') != std::string_view::npos) {
      std::string recoded = RecodeGb18030Escapes(path);
      if (recoded != path) {
        auto reread =
            ParseUrl(url->href.substr(0, pathStart) + recoded + url->href.substr(pathEnd));
        if (reread) {
          return *reread;
        }
      }
    }
  }
  return *url;
}

}  // namespace tolvane::resolver
