// Web addresses as browsers write them: parsing and relative resolution of http and https
// addresses, serialization as the WHATWG URL standard does it (percent-encoding sets, host
// canonical form).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::resolver {

/// An absolute http or https address, serialized.
struct Url {
  std::string href;      ///< The whole address, fragment included.
  std::string scheme;    ///< "http" or "https".
  std::string host;      ///< ASCII: lower case, punycode, dotted IPv4 or bracketed IPv6.
  std::string fragment;  ///< Without its "#"; empty when there is none.

  /// The address without its fragment: what is requested and what the cache is keyed on.
  [[nodiscard]] std::string WithoutFragment() const;
};

/// Parses `input` (UTF-8) as an absolute http or https address. Tabs and line breaks are
/// dropped and leading and trailing spaces and control bytes trimmed, as browsers do. Nothing
/// when the input is no such address (other schemes, bad host, bad port, invalid UTF-8).
std::optional<Url> ParseUrl(std::string_view input);

/// Resolves `reference` (UTF-8; absolute, protocol-relative or relative) against `base` and
/// serializes the result; nothing when the result is no http or https address.
std::optional<Url> ResolveUrl(const Url& base, std::string_view reference);

/// True when `bytes` is well-formed UTF-8.
bool IsUtf8(std::string_view bytes);

/// `text` with A-Z turned into a-z; other bytes stay as they are.
std::string LowerAscii(std::string_view text);

/// Decodes every %XX escape; other bytes stay as they are.
std::string PercentDecode(std::string_view text);

}  // namespace tolvane::resolver
