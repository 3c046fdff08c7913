#include "url/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <idn2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace tolvane::resolver {
namespace {

struct CurluDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurluPtr = std::unique_ptr<CURLU, CurluDeleter>;

struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

bool IsAsciiAlpha(unsigned char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool IsAsciiDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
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

// Browsers drop tabs and line breaks anywhere, trim C0 controls and spaces at both ends, and
// in http(s) addresses read "\" as "/" before the query. Spaces, control bytes and non-ASCII
// bytes left inside are escaped here (upper-case hex, as the WHATWG serialization writes
// them): curl refuses some and escapes others in lower case when it resolves a reference. The
// host is decoded again before its own canonicalisation.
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
    int digit = -1;
    if (IsAsciiDigit(static_cast<unsigned char>(ch))) {
      digit = ch - '0';
    } else if (radix == 16 && AsciiLower(ch) >= 'a' && AsciiLower(ch) <= 'f') {
      digit = AsciiLower(ch) - 'a' + 10;
    }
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

// Compressed form: lower-case hex, the first longest run of two or more zero pieces as "::".
std::optional<std::string> SerializeIpv6(std::string_view bracketed) {
  if (bracketed.size() < 3 || bracketed.back() != ']') {
    return std::nullopt;
  }
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  std::array<unsigned char, 16> bytes{};
  if (inner.find('%') != std::string::npos ||
      inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  }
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
    char* converted = nullptr;
    if (idn2_to_ascii_8z(host.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) !=
        IDN2_OK) {
      return std::nullopt;
    }
    host = converted;
    idn2_free(converted);
  }
  // Only letters, digits, "-", "." and "_": a name of any other bytes resolves nowhere, and
  // although the URL standard lets "(" or "!" through (IDNA maps U+247B to "(8)"), curl refuses
  // such a host when the serialized address is parsed again, so it could not be fetched.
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

// Browsers take "%2e" for "." in dot segments ("/a/%2e%2e/b" is "/b"); curl removes only the
// literal ones.
std::string RemoveEscapedDotSegments(const std::string& path) {
  if (path.find('%') == std::string::npos) {
    return path;
  }
  auto lower = [](std::string text) {
    for (char& c : text) {
      c = AsciiLower(c);
    }
    return text;
  };
  std::vector<std::string> out;
  std::size_t start = 1;  // the path begins with "/"
  bool trailingSlash = false;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string segment =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const std::string folded = lower(segment);
    const bool last = slash == std::string::npos;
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
  for (const auto& segment : out) {
    result += "/" + segment;
  }
  if (trailingSlash || result.empty()) {
    result += "/";
  }
  return result;
}

std::optional<std::string> GetPart(CURLU* handle, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<char, CurlStringDeleter> owner(value);
  return std::string(value);
}

std::optional<Url> Serialize(CURLU* handle) {
  Url url;
  const auto scheme = GetPart(handle, CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return std::nullopt;
  }
  url.scheme = *scheme;
  const auto rawHost = GetPart(handle, CURLUPART_HOST);
  if (!rawHost) {
    return std::nullopt;
  }
  const auto host = SerializeHost(*rawHost);
  if (!host) {
    return std::nullopt;
  }
  url.host = *host;
  std::string href = url.scheme + "://";
  const auto user = GetPart(handle, CURLUPART_USER);
  const auto password = GetPart(handle, CURLUPART_PASSWORD);
  if ((user && !user->empty()) || (password && !password->empty())) {
    href += Encode(user.value_or(""), Part::kUserinfo);
    if (password && !password->empty()) {
      href += ":" + Encode(*password, Part::kUserinfo);
    }
    href += "@";
  }
  href += url.host;
  if (const auto port = GetPart(handle, CURLUPART_PORT)) {
    const bool isDefault =
        (url.scheme == "http" && *port == "80") || (url.scheme == "https" && *port == "443");
    if (!isDefault) {
      href += ":" + *port;
    }
  }
  const std::string path = RemoveEscapedDotSegments(GetPart(handle, CURLUPART_PATH).value_or("/"));
  href += path.empty() ? std::string("/") : Encode(path, Part::kPath);
  if (const auto query = GetPart(handle, CURLUPART_QUERY)) {
    href += "?" + Encode(*query, Part::kQuery);
  }
  if (const auto fragment = GetPart(handle, CURLUPART_FRAGMENT)) {
    url.fragment = Encode(*fragment, Part::kFragment);
    href += "#" + url.fragment;
  }
  url.href = std::move(href);
  return url;
}

}  // namespace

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
  auto hex = [](char c) -> int {
    if (IsAsciiDigit(static_cast<unsigned char>(c))) {
      return c - '0';
    }
    const char lower = AsciiLower(c);
    return (lower >= 'a' && lower <= 'f') ? lower - 'a' + 10 : -1;
  };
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
  const std::string text = Prepare(input);
  const std::string scheme = SchemeOf(text);
  if (scheme != "http" && scheme != "https") {
    return std::nullopt;
  }
  CurluPtr handle(curl_url());
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  return Serialize(handle.get());
}

std::optional<Url> ResolveUrl(const Url& base, std::string_view reference) {
  if (!IsUtf8(reference)) {
    return std::nullopt;
  }
  const std::string text = Prepare(reference);
  if (text.empty()) {
    return std::nullopt;
  }
  // A fragment alone keeps the whole base (curl would drop its last segment and query).
  if (text[0] == '#') {
    return ParseUrl(base.WithoutFragment() + text);
  }
  const std::string scheme = SchemeOf(text);
  if (!scheme.empty()) {
    // Absolute: only http and https are page or media addresses ("data:", "blob:",
    // "javascript:" are not, and curl would take an unknown scheme for a relative path).
    return (scheme == "http" || scheme == "https") ? ParseUrl(text) : std::nullopt;
  }
  CurluPtr handle(curl_url());
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, base.href.c_str(), CURLU_ALLOW_SPACE) !=
          CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  return Serialize(handle.get());
}

}  // namespace tolvane::resolver
