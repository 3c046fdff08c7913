// 超级按钮 on GTK 3: a flat button that draws itself.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>

#include "gobject_ref.h"
#include "ui/window_def.h"
#include "widget_gtk.h"

namespace tolvane::gtk {

/// 超级按钮: a flat self-drawn button. A click is a left press and release over it (the second
/// press of a double click does not count) or Space pressed and released while it has focus.
class NativeButton {
 public:
  NativeButton(const ControlDef& def, std::function<void()> onClick);
  [[nodiscard]] GtkWidget* Widget() const { return area_.get(); }

 private:
  static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean OnCrossing(GtkWidget* widget, GdkEventCrossing* event, gpointer self);
  static gboolean OnButton(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean OnKey(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean OnFocusOut(GtkWidget* widget, GdkEventFocus* event, gpointer self);
  void Click();

  std::string caption_;  // UTF-8
  std::function<void()> onClick_;
  ObjectRef<GtkWidget> area_;
  bool inside_ = false;     // the pointer is over the button
  bool hover_ = false;      // mouse-over look: it arrived without the left button held
  bool mouseDown_ = false;  // a left press began on the button and has not been released
  bool spaceDown_ = false;
  std::uint32_t lastPressTime_ = 0;  // of the press that began the last click, for double clicks
  double lastPressX_ = 0;
  double lastPressY_ = 0;
  bool lastPressValid_ = false;
};

}  // namespace tolvane::gtk
