// Internationalized host names: the one call into the platform's IDNA, built from
// idna_idn2.cpp (libidn2) or idna_win32.cpp (IdnToAscii), whichever CMake picks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::resolver {

/// The ASCII form of the host name `utf8` (labels in punycode, "xn--..."), as UTS #46
/// nontransitional processing maps it, or nothing when IDNA refuses the name. Its bytes are not
/// checked further here: the caller keeps only those a host name may hold.
std::optional<std::string> IdnaToAscii(std::string_view utf8);

}  // namespace tolvane::resolver
