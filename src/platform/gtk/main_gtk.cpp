// tolvane: the Linux program. Sets up GTK and runs the program on the GTK backend.
#include <gtk/gtk.h>

#include <cstdio>

#include "app/backend.h"
#include "app/program.h"
#include "backend_gtk.h"
#include "browser_webkitgtk.h"

int main(int argc, char** argv) {
  tolvane::gtk::PrepareBrowserEnvironment();
  // Placing the window on the display needs X11; under Wayland GTK goes through XWayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "tolvane: cannot open the display\n");
    tolvane::ReportFatalError(tolvane::MessageLoadWindow());
  }
  int code = 0;
  tolvane::Program::Guard([&] {
    tolvane::gtk::NativeBackend backend;
    tolvane::Program program(backend, tolvane::LoadResolverSettings());
    code = program.Run();
  });
  return code;
}
