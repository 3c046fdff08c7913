// The resolver settings on Windows: tolvane.ini beside the exe, then the environment.
#pragma once

#include <string>

#include "resolve/handlers.h"

namespace tolvane::win32 {

/// The folder that holds the running exe, with a trailing backslash.
std::wstring ProgramFolder();

/// The built-in settings, then [resolver] cipher= and key= of `iniPath` where the file has
/// them, then TOLVANE_RESOLVER_CIPHER and TOLVANE_RESOLVER_KEY. A settings file that exists
/// but cannot be read gives one line on stderr and leaves the values below it in force.
ResolverSettings LoadResolverSettings(const std::wstring& iniPath);

}  // namespace tolvane::win32
