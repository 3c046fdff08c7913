/*
 * Stops controls from being used after their window has closed, and describes widgets to assistive
 * tools through ATK.
 */
#include "widget_gtk.h"

#include <string>

#include "app/backend.h"
#include "app/program.h"

namespace tolvane::gtk {

void WindowLife::Check() const {
  if (closed) {
    ReportFatalError(MessageWindowNotLoaded());
  }
}

void NameForAccessibility(GtkWidget* widget, const ControlDef& def, AtkRole role) {
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  // This string gives ATK null-terminated text.
  const std::string name(def.name);
  atk_object_set_name(accessible, name.c_str());
  atk_object_set_role(accessible, role);
}

}  // namespace tolvane::gtk
