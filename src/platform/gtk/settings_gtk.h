// The resolver settings on Linux: the built-in defaults, then tolvane.ini beside the
// executable, then $XDG_CONFIG_HOME/tolvane/tolvane.ini, then the environment. The whole of it
// is LoadResolverSettings (app/backend.h); the layers are here for the backend's tests.
#pragma once

#include <string>

#include "app/settings.h"

namespace tolvane::gtk {

/// The layer one settings file gives; a missing file gives nothing, an unreadable or malformed
/// one gives one line on stderr and nothing. Values are UTF-8 in the file and GB18030 here.
SettingsLayer ReadSettingsFile(const std::string& path);

/// TOLVANE_RESOLVER_CIPHER and TOLVANE_RESOLVER_KEY, where set.
SettingsLayer ReadSettingsEnvironment();

}  // namespace tolvane::gtk
