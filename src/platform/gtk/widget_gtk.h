// What every control of the GTK window shares: the window's life, and accessible names.
#pragma once

#include <gtk/gtk.h>

#include "ui/window_def.h"

namespace tolvane::gtk {

/// Whether the main window still exists. Every control checks it before touching its widget:
/// a property operation after the window has closed is the fatal error "指定窗口尚未载入".
struct WindowLife {
  bool closed = false;
  void Check() const;
};

/// Gives `widget` the control's name as its accessible name, and `role`.
void NameForAccessibility(GtkWidget* widget, const ControlDef& def, AtkRole role);

}  // namespace tolvane::gtk
