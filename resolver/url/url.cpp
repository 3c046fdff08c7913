#include "url/url.h"

#include <array>
#include <cstdint>
#include <vector>

#include "url/idna.h"
#include "url/url_parts.h"

namespace tolvane::resolver {
namespace {

bool IsAsciiAlpha(unsigned char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool IsAsciiDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
int HexValue(char c) {
  if (IsAsciiDigit(static_cast<unsigned char>(c))) {
    return c - '0';
  }
  const char lower = AsciiLower(c);
  return (lower >= 'a' && lower <= 'f') ? lower - 'a' + 10 : -1;
}

// The scheme of an absolute reference ("http", "javascript", ...) in lower case, or empty when
// the reference has none.
std::string SchemeOf(std::string_view text) {
  if (text.empty() || !IsAsciiAlpha(static_cast<unsigned char>(text[0]))) {
    return {};
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ':') {
      std::string scheme;
      for (std::size_t j = 0; j < i; ++j) {
        scheme.push_back(AsciiLower(text[j]));
      }
      return scheme;
    }
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
      return {};
    }
  }
  return {};
}

enum class Part { kUserinfo, kPath, kQuery, kFragment };

// The WHATWG percent-encode sets; every set holds the C0 controls and all bytes above 0x7E.
bool InSet(Part part, unsigned char c) {
  if (c < 0x20 || c > 0x7E) {
    return true;
  }
  switch (part) {
    case Part::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Part::kQuery:  // the special-query set: http and https are special schemes
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Part::kPath:
      // "|" beyond the standard's set: Chromium escapes it in paths and WebKit keeps an escape
      // as it is, so the escaped form is the one both browsers request unchanged.
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
             c == '`' || c == '{' || c == '|' || c == '}';
    case Part::kUserinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

std::string Encode(std::string_view text, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (InSet(part, c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// One IPv4 number of the WHATWG host parser: decimal, 0x hex (possibly empty) or 0 octal.
std::optional<std::uint64_t> ParseIpv4Number(std::string_view part) {
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) {
    return radix == 10 ? std::nullopt : std::optional<std::uint64_t>(0);
  }
  std::uint64_t value = 0;
  for (const char ch : part) {
    const int digit = HexValue(ch);
    if (digit < 0 || digit >= radix) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFu) {
      return std::nullopt;
    }
  }
  return value;
}

std::vector<std::string_view> SplitDots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) {
      return parts;
    }
    start = dot + 1;
  }
}

// A host whose last label is a number is an IPv4 address to a browser ("0x7f.1" is 127.0.0.1).
bool EndsInNumber(std::string_view host) {
  auto parts = SplitDots(host);
  if (parts.size() > 1 && parts.back().empty()) {
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (last.empty()) {
    return false;
  }
  bool digits = true;
  for (const char c : last) {
    digits = digits && IsAsciiDigit(static_cast<unsigned char>(c));
  }
  if (digits) {
    return true;
  }
  return ParseIpv4Number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> SerializeIpv4(std::string_view host) {
  auto parts = SplitDots(host);
  if (parts.size() > 1 && parts.back().empty()) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ParseIpv4Number(part);
    if (!number) {
      return std::nullopt;
    }
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return std::nullopt;
    }
  }
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * rest))) {
    return std::nullopt;
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The IPv6 parser of the WHATWG host parser: up to eight pieces of at most four hex digits,
// one "::", and dotted decimal (no leading zeros) in the last 32 bits. A zone ("%25eth0") is
// refused: a browser refuses it too, and a page address names no local interface.
std::optional<std::array<std::uint16_t, 8>> ParseIpv6(std::string_view text) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t index = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') {
      return std::nullopt;
    }
    i = 2;
    compress = ++index;
  }
  while (i < text.size()) {
    if (index == 8) {
      return std::nullopt;
    }
    if (text[i] == ':') {
      if (compress) {
        return std::nullopt;
      }
      ++i;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && HexValue(at(i)) >= 0) {
      value = value * 16 + static_cast<unsigned>(HexValue(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // Dotted decimal from the start of this piece: four numbers filling two pieces.
      if (length == 0 || index > 6) {
        return std::nullopt;
      }
      i -= length;
      for (int seen = 0; seen < 4; ++seen) {
        if (seen > 0) {
          if (at(i) != '.') {
            return std::nullopt;
          }
          ++i;
        }
        if (!IsAsciiDigit(static_cast<unsigned char>(at(i)))) {
          return std::nullopt;
        }
        unsigned number = 0;
        const std::size_t first = i;
        while (IsAsciiDigit(static_cast<unsigned char>(at(i)))) {
          if (i > first && number == 0) {
            return std::nullopt;  // "01"
          }
          number = number * 10 + static_cast<unsigned>(at(i) - '0');
          if (number > 255) {
            return std::nullopt;
          }
          ++i;
        }
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100u + number);
        if (seen == 1 || seen == 3) {
          ++index;
        }
      }
      if (i != text.size()) {
        return std::nullopt;
      }
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (i == text.size()) {
        return std::nullopt;
      }
    } else if (i != text.size()) {
      return std::nullopt;
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Move the pieces after "::" to the end.
    std::size_t swaps = index - *compress;
    for (std::size_t k = 7; k != 0 && swaps > 0; --k, --swaps) {
      std::swap(pieces[k], pieces[*compress + swaps - 1]);
    }
  } else if (index != 8) {
    return std::nullopt;
  }
  return pieces;
}

// Compressed form: lower-case hex, the first longest run of two or more zero pieces as "::".
std::optional<std::string> SerializeIpv6(std::string_view bracketed) {
  if (bracketed.size() < 3 || bracketed.front() != '[' || bracketed.back() != ']') {
    return std::nullopt;
  }
  const auto parsed = ParseIpv6(bracketed.substr(1, bracketed.size() - 2));
  if (!parsed) {
    return std::nullopt;
  }
  const auto& pieces = *parsed;
  std::size_t bestStart = 8;
  std::size_t bestLength = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) {
      ++j;
    }
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += i == 0 ? "::" : ":";
      i += bestLength - 1;
      continue;
    }
    std::string piece;
    unsigned value = pieces[i];
    do {
      piece.insert(piece.begin(), kHex[value & 15]);
      value >>= 4;
    } while (value != 0);
    out += piece;
    if (i != 7) {
      out += ":";
    }
  }
  out += "]";
  return out;
}

// Dot segments as browsers remove them: "." and ".." also when escaped ("%2e", "%2E"), a
// trailing one leaving a trailing "/", ".." above the root staying at the root. `path` is
// empty or begins with "/".
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool trailingSlash = false;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = path.substr(start, last ? slash : slash - start);
    const std::string folded = LowerAscii(segment);
    if (folded == "." || folded == "%2e") {
      trailingSlash = last;
    } else if (folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e") {
      if (!out.empty()) {
        out.pop_back();
      }
      trailingSlash = last;
    } else {
      out.push_back(segment);
      trailingSlash = false;
    }
    if (last) {
      break;
    }
    start = slash + 1;
  }
  std::string result;
  for (const auto segment : out) {
    result += '/';
    result += segment;
  }
  if (trailingSlash || result.empty()) {
    result += '/';
  }
  return result;
}

// A prepared address or reference cut at its delimiters; each part as written.
struct Pieces {
  std::string_view authority;  ///< Between "//" and the path.
  std::string_view path;
  std::optional<std::string_view> query;     ///< Without its "?".
  std::optional<std::string_view> fragment;  ///< Without its "#".
};

// Cuts `text` (what follows "scheme://", or a reference without its authority when
// `hasAuthority` is false) into authority, path, query and fragment.
Pieces Cut(std::string_view text, bool hasAuthority) {
  Pieces pieces;
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    pieces.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (const std::size_t question = text.find('?'); question != std::string_view::npos) {
    pieces.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  if (hasAuthority) {
    const std::size_t slash = text.find('/');
    pieces.authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  pieces.path = text;
  return pieces;
}

// A port as written after the host: decimal digits (leading zeros allowed), at most 65535;
// empty is none. Nothing when it is no port.
std::optional<std::string> ParsePort(std::string_view text) {
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!IsAsciiDigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return text.empty() ? std::string() : std::to_string(value);
}

// The serialized address of `scheme` ("http" or "https") and the cut pieces, or nothing when
// the authority holds no valid host and port.
std::optional<Url> Build(const std::string& scheme, const Pieces& pieces) {
  std::string_view authority = pieces.authority;
  // The last "@" ends the userinfo, as browsers read "http://a@b@host/".
  std::string_view userinfo;
  bool hasUserinfo = false;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    hasUserinfo = true;
  }
  std::string_view rawHost = authority;
  std::string_view rawPort;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos ||
        (close + 1 < authority.size() && authority[close + 1] != ':')) {
      return std::nullopt;
    }
    rawHost = authority.substr(0, close + 1);
    rawPort = close + 1 < authority.size() ? authority.substr(close + 2) : std::string_view();
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    rawHost = authority.substr(0, colon);
    rawPort = authority.substr(colon + 1);
  }
  const auto host = url_parts::SerializeHost(rawHost);
  const auto port = ParsePort(rawPort);
  if (!host || !port) {
    return std::nullopt;
  }
  Url url;
  url.scheme = scheme;
  url.host = *host;
  std::string href = scheme + "://";
  if (hasUserinfo) {
    const std::size_t colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    const std::string_view password =
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    if (!user.empty() || !password.empty()) {
      href += Encode(user, Part::kUserinfo);
      if (!password.empty()) {
        href += ":" + Encode(password, Part::kUserinfo);
      }
      href += "@";
    }
  }
  href += url.host;
  const bool isDefault =
      port->empty() || (scheme == "http" && *port == "80") || (scheme == "https" && *port == "443");
  if (!isDefault) {
    href += ":" + *port;
  }
  href += Encode(RemoveDotSegments(pieces.path), Part::kPath);
  if (pieces.query) {
    href += "?" + Encode(*pieces.query, Part::kQuery);
  }
  // An empty fragment is dropped, as the resolver has always written it.
  if (pieces.fragment && !pieces.fragment->empty()) {
    url.fragment = Encode(*pieces.fragment, Part::kFragment);
    href += "#" + url.fragment;
  }
  url.href = std::move(href);
  return url;
}

}  // namespace

namespace url_parts {

// Browsers drop tabs and line breaks anywhere, trim C0 controls and spaces at both ends, and
// in http(s) addresses read "\" as "/" before the query. Spaces, control bytes and non-ASCII
// bytes left inside are escaped here (upper-case hex, as the WHATWG serialization writes
// them), so that the splitter below sees ASCII only. The host is decoded again before its own
// canonicalisation.
std::string Prepare(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') {
      text.push_back(c);
    }
  }
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) {
    ++begin;
  }
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) {
    --end;
  }
  std::string out;
  bool beforeQuery = true;
  for (std::size_t i = begin; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '?' || c == '#') {
      beforeQuery = false;
    }
    if (c == '\\' && beforeQuery) {
      out.push_back('/');
    } else if (c <= 0x20 || c >= 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // "http:host/x" and "http:///host/x" mean "http://host/x" to a browser.
  const std::string scheme = SchemeOf(out);
  if (scheme == "http" || scheme == "https") {
    std::size_t after = scheme.size() + 1;
    while (after < out.size() && out[after] == '/') {
      ++after;
    }
    out = scheme + "://" + out.substr(after);
  }
  return out;
}

std::optional<std::string> SerializeHost(std::string_view raw) {
  if (!raw.empty() && raw[0] == '[') {
    return SerializeIpv6(raw);
  }
  std::string host = PercentDecode(raw);
  if (host.empty() || !IsUtf8(host)) {
    return std::nullopt;
  }
  bool ascii = true;
  for (const char c : host) {
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  if (!ascii) {
    auto converted = IdnaToAscii(host);
    // IDNA maps some code points to nothing (U+034F, U+200B, soft hyphen): a name of only
    // those is no name at all, and would serialize as an address with no host.
    if (!converted || converted->empty()) {
      return std::nullopt;
    }
    host = std::move(*converted);
  }
  // Only letters, digits, "-", "." and "_": a name of any other bytes resolves nowhere, and
  // although the URL standard lets "(" or "!" through (IDNA maps U+247B to "(8)"), the fetch
  // layer's curl refuses such a host, so it could not be fetched.
  for (char& c : host) {
    c = AsciiLower(c);
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) {
      return std::nullopt;
    }
  }
  if (EndsInNumber(host)) {
    return SerializeIpv4(host);
  }
  return host;
}

}  // namespace url_parts

std::string Url::WithoutFragment() const {
  const std::size_t hash = href.find('#');
  return hash == std::string::npos ? href : href.substr(0, hash);
}

bool IsUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      min = 0x10000;
    } else {
      return false;
    }
    if (i + length > bytes.size()) {
      return false;
    }
    std::uint32_t code = c & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3Fu);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = AsciiLower(c);
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  const auto hex = HexValue;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<Url> ParseUrl(std::string_view input) {
  if (!IsUtf8(input)) {
    return std::nullopt;
  }
  const std::string text = url_parts::Prepare(input);
  const std::string scheme = SchemeOf(text);
  if (scheme != "http" && scheme != "https") {
    return std::nullopt;
  }
  // Prepare() wrote the address as "scheme://...".
  return Build(scheme, Cut(std::string_view(text).substr(scheme.size() + 3), true));
}

// RFC 3986's reference resolution, with the browsers' readings that Prepare() and Build() add.
std::optional<Url> ResolveUrl(const Url& base, std::string_view reference) {
  if (!IsUtf8(reference)) {
    return std::nullopt;
  }
  const std::string text = url_parts::Prepare(reference);
  if (text.empty()) {
    return std::nullopt;
  }
  // A fragment alone keeps the whole base.
  if (text[0] == '#') {
    return ParseUrl(base.WithoutFragment() + text);
  }
  const std::string scheme = SchemeOf(text);
  if (!scheme.empty()) {
    // Absolute: only http and https are page or media addresses ("data:", "blob:",
    // "javascript:" are not).
    return (scheme == "http" || scheme == "https") ? ParseUrl(text) : std::nullopt;
  }
  const std::string_view ref = text;
  if (ref.starts_with("//")) {
    // Protocol-relative; browsers skip any further slashes before the host of an http(s) address.
    const std::size_t host = ref.find_first_not_of('/');
    return host == std::string_view::npos ? std::nullopt
                                          : Build(base.scheme, Cut(ref.substr(host), true));
  }
  const std::string_view baseText = base.href;
  const Pieces basePieces = Cut(baseText.substr(base.scheme.size() + 3), true);
  Pieces pieces = Cut(ref, false);
  pieces.authority = basePieces.authority;
  std::string merged;
  if (pieces.path.empty()) {
    pieces.path = basePieces.path;
    if (!pieces.query) {
      pieces.query = basePieces.query;
    }
  } else if (pieces.path[0] != '/') {
    merged = std::string(basePieces.path.substr(0, basePieces.path.rfind('/') + 1));
    merged += pieces.path;
    pieces.path = merged;
  }
  return Build(base.scheme, pieces);
}

}  // namespace tolvane::resolver
