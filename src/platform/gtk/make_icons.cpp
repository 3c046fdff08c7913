// tolvane_make_icons DIR: writes DIR/<N>x<N>/apps/tolvane.png for the hicolor sizes, the icons
// that `cmake --install` puts into the icon theme.
#include <glib.h>

#include <cstdio>
#include <string>

#include "app_icon.h"

// Exit status 2 means a wrong argument count, 1 an icon that could not be written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolvane_make_icons DIR\n");
    return 2;
  }
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const std::string dir =
        std::string(argv[1]) + "/" + std::to_string(size) + "x" + std::to_string(size) + "/apps";
    // The result is not looked at: without the directory, writing the PNG below fails and is
    // reported there.
    g_mkdir_with_parents(dir.c_str(), 0755);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    tolvane::gtk::DrawAppIcon(cr, size);
    cairo_destroy(cr);
    const std::string path = dir + "/tolvane.png";
    // A surface that could not be created or drawn on also reports its error through this status.
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "tolvane_make_icons: cannot write %s\n", path.c_str());
      // Stops at the first failure; the smaller sizes already written stay.
      return 1;
    }
  }
  return 0;
}
