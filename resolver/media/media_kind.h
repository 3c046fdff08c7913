// What kind of media an address or a response is: shared by the fetch, which stops a media
// response short, and the extraction, which names the kind of what a page holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace tolvane::resolver {

enum class MediaKind { kFile, kHls, kDash };

/// "file", "hls" or "dash".
const char* MediaKindName(MediaKind kind);

/// "hls" for .m3u8, "dash" for .mpd, else a file; a MIME type hint wins when given.
MediaKind KindOf(const Url& address, std::string_view typeHint = {});

/// The lower-case extension of the last path segment ("mp4"), or empty.
std::string PathExtension(const Url& address);

/// True for the file name extensions of media files and manifests ("mp4", "m3u8", ...).
bool IsMediaExtension(std::string_view extension);

/// The media kind that a Content-Type value or the first bytes of a body show, or nothing
/// when neither shows media. `address` helps with the generic "application/octet-stream".
std::optional<MediaKind> MediaKindOfResponse(std::string_view contentType, std::string_view head,
                                             const Url& address);

}  // namespace tolvane::resolver
