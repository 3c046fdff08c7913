// What every address the resolver hands on must be: http or https, serialized so that it can
// stand in a double-quoted HTML attribute as it is (no space, control byte, quote, angle
// bracket or non-ASCII byte), and a fixed point of serialization. A query may keep ` and \ raw,
// as browsers serialize it; the desktop program escapes those before it sends a request.
#pragma once

#include <cstdlib>
#include <string_view>

#include "url/url.h"

namespace tolvane::fuzz {

inline void CheckSerialized(const resolver::Url& url) {
  const std::string_view href = url.href;
  if (!(href.starts_with("http://") || href.starts_with("https://"))) std::abort();
  for (const char ch : href) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte <= 0x20 || byte >= 0x7F || ch == '"' || ch == '<' || ch == '>') {
      std::abort();
    }
  }
  const auto again = resolver::ParseUrl(href);
  if (!again || again->href != url.href) std::abort();
}

}  // namespace tolvane::fuzz
