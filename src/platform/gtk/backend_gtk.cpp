/*
 * Builds the GTK main window for Program; the caller owns it.
 */
#include "backend_gtk.h"

#include "window_gtk.h"

namespace tolvane::gtk {

std::unique_ptr<BackendWindow> NativeBackend::LoadMainWindow(WindowEvents& events) {
  return std::make_unique<MainWindow>(events);
}

}  // namespace tolvane::gtk
