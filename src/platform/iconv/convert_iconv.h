// Whole-text conversion between character sets with the C library's iconv (POSIX only).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

/// `bytes` converted from the character set `from` to `to` (iconv names), or nothing when any
/// of it does not convert, when it ends inside a character, or when iconv knows neither set.
std::optional<std::string> ConvertStrict(const char* to, const char* from, std::string_view bytes);

}  // namespace tolvane
