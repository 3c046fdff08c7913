// The character set of a fetched page, and its decoding to UTF-8 before extraction.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::resolver {

/// The iconv name of the encoding that an encoding label names ("gb2312" -> "GB18030",
/// "shift_jis" -> "CP932", "latin1" -> "WINDOWS-1252", as browsers map them); empty for an
/// unknown label.
std::string EncodingForLabel(std::string_view label);

/// The page's encoding: a byte order mark first (as browsers do), then the charset parameter
/// of `contentType`, then a `<meta charset>` or `http-equiv` declaration in the first 1024
/// bytes, else UTF-8. Unknown labels are passed over.
std::string DetectEncoding(std::string_view contentType, std::string_view body);

/// `body` converted from `encoding` to UTF-8, byte order mark dropped; bytes that do not
/// convert become U+FFFD. An unknown encoding is taken as UTF-8.
std::string DecodeToUtf8(std::string_view body, const std::string& encoding);

}  // namespace tolvane::resolver
