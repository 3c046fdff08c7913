// Whether the start of a candidate's response shows media: the rule the service's media check
// applies to the few KiB a ranged GET brings back, kept apart from the transfer so that every
// byte pattern and type can be tried in a table.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::resolver {

/// The bytes a media check asks for (Range: bytes=0-2047) and the most it keeps of a server
/// that ignores the range.
inline constexpr std::size_t kMediaCheckBytes = 2048;
inline constexpr std::size_t kMediaCheckCap = 4096;

/// A Content-Type value's media type alone: before any `;` parameter, trimmed, lower case.
std::string BareMediaType(std::string_view contentType);

/// True when a response with `status`, `contentType` and first bytes `head` is media: a 2xx
/// with a media type (video/*, audio/*, an HLS or DASH manifest type), or with the first bytes
/// of a manifest or media container. application/octet-stream counts only with such bytes;
/// an HTML body (by type or by its first bytes) never does.
bool ShowsMedia(long status, std::string_view contentType, std::string_view head);

}  // namespace tolvane::resolver
