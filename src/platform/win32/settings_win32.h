// The resolver settings on Windows: the built-in defaults, then tolvane.ini beside the exe,
// then the environment (LoadResolverSettings, app/backend.h).
#pragma once

#include <string>

#include "app/settings.h"

namespace tolvane::win32 {

/// The folder that holds the running exe, with a trailing backslash; empty when unknown.
std::wstring ProgramFolder();

/// The layer [resolver] cipher= and key= of `iniPath` give; a missing file gives nothing, one
/// that exists but cannot be read gives one line on stderr and nothing.
SettingsLayer ReadSettingsFile(const std::wstring& iniPath);

/// TOLVANE_RESOLVER_CIPHER and TOLVANE_RESOLVER_KEY, where set.
SettingsLayer ReadSettingsEnvironment();

}  // namespace tolvane::win32
