// The request target a page fetch sends, shared by the curl and WinINet backends.
#pragma once

#include <string_view>

#include "runtime/byte_text.h"

namespace tolvane {

/// The longest host, user name, password and object (path, query and fragment) an address may
/// have; a longer part makes the address unusable and the fetch gives the empty result.
inline constexpr std::size_t kMaxHostBytes = 255;
inline constexpr std::size_t kMaxUserBytes = 127;
inline constexpr std::size_t kMaxPasswordBytes = 127;
inline constexpr std::size_t kMaxObjectBytes = 2047;

/// False when the object, user name or password of `address`, counted as the address spells
/// them (before any escaping, the fragment counting against the object), is over its limit.
/// The host is checked by the backend once it has parsed the address.
bool AddressPartsWithinLimits(const ByteText& address);

/// True when `text` begins with `lowerHead` (lower case ASCII), ASCII letters in either case.
bool StartsWithIgnoringCase(std::string_view text, std::string_view lowerHead);

/// True when `address` begins with "http://" or "https://", the scheme in either case.
bool IsHttpAddress(std::string_view address);

/// `object` with its fragment (from the first "#") cut off.
ByteText CutFragment(const ByteText& object);

/// Percent-encodes every byte an HTTP request target cannot carry raw: space, control bytes,
/// bytes >= 0x80, and " < > \ ^ ` { | }. A "%" is kept as it is, so existing %XX escapes stay.
ByteText EncodeRequestTarget(const ByteText& object);

}  // namespace tolvane
