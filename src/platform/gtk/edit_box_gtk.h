// 编辑框 on GTK 3: a GtkEntry for one line, a GtkTextView for several.
#pragma once

#include <gtk/gtk.h>

#include "gobject_ref.h"
#include "ui/controls.h"
#include "ui/window_def.h"
#include "widget_gtk.h"

namespace tolvane::gtk {

/// 编辑框 as a GtkEntry (one line) or a GtkTextView (several lines, wrapping, no scroll bars).
class NativeEditBox final : public EditBox {
 public:
  NativeEditBox(const ControlDef& def, const WindowLife& life);
  /// The widget to place in the window.
  [[nodiscard]] GtkWidget* Outer() const { return outer_.get(); }
  /// The widget that takes the keyboard focus.
  [[nodiscard]] GtkWidget* Focusable() const { return inner_.get(); }

  [[nodiscard]] ByteText Content() const override;
  void SetContent(const ByteText& text) override;

 private:
  const WindowLife& life_;
  bool multiLine_;
  ObjectRef<GtkWidget> outer_;
  ObjectRef<GtkWidget> inner_;
  GtkTextTag* unseen_ = nullptr;  // owned by the buffer's tag table
};

}  // namespace tolvane::gtk
