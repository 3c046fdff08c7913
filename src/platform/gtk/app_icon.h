// The application's icon, drawn with cairo: the window's icon and the installed hicolor PNGs
// come from the same drawing.
#pragma once

#include <cairo.h>

#include <gtk/gtk.h>

namespace tolvane::gtk {

/// Draws the icon into the square 0,0 .. size,size of `cr`.
void DrawAppIcon(cairo_t* cr, int size);

/// Gives `window` the icon at the sizes a window manager asks for.
void SetAppIcon(GtkWindow* window);

}  // namespace tolvane::gtk
