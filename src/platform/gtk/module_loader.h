// Finding and opening the program's own modules (libtolvane-webkit.so, libtolvane-fetch.so).
#pragma once

#include <string>

namespace tolvane::gtk {

/// The folder that holds the running executable; empty when /proc does not tell.
std::string ExecutableDir();

/// Opens `fileName` from beside the executable (the build tree), else from the module
/// directory relative to the executable (an installed tree wherever it lies), else from the
/// module directory of the configured prefix, and returns the address of `entry` in it, or null
/// (with one line on stderr). The module is never closed: libraries with GObject types cannot be
/// unloaded.
void* OpenModuleEntry(const char* fileName, const char* entry);

}  // namespace tolvane::gtk
