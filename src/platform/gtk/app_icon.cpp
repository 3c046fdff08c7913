/*
 * Renders the application icon at four pixel sizes and gives the set to a GTK window.
 */
#include "app_icon.h"

#include <initializer_list>

namespace tolvane::gtk {

void SetAppIcon(GtkWindow* window) {
  GList* icons = nullptr;
  for (const int size : {16, 32, 48, 64}) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    DrawAppIcon(cr, size);
    cairo_destroy(cr);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    if (pixbuf != nullptr) {
      icons = g_list_append(icons, pixbuf);
    }
  }
  gtk_window_set_icon_list(window, icons);
  // GTK takes its own references to the pixbufs, so the list and the references held here are
  // released.
  g_list_free_full(icons, g_object_unref);
}

}  // namespace tolvane::gtk
