// The page address a request names: everything after the first "url=" of the raw query, as
// the desktop program appends its user's input without escaping it.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "service/resolve_error.h"
#include "url/url.h"

namespace tolvane::resolver {

/// The longest page address taken, in bytes as it stands in the request.
inline constexpr std::size_t kMaxAddressBytes = 4096;

struct AddressError {
  ResolveError error;  ///< kBadAddress, or kTooLong for an address over kMaxAddressBytes
  std::string message;
};

/// The page address of the request target `target` ("/resolve?url=..."): the rest of the raw
/// query after the first "url=" that begins a parameter; decoded once when it is
/// percent-encoded as a whole ("http%3A..."); spaces around it trimmed; raw bytes read as UTF-8
/// where they are valid UTF-8, else as GB18030; then parsed and serialized as browsers do.
std::variant<Url, AddressError> RequestAddress(std::string_view target);

}  // namespace tolvane::resolver
