// 透明标签 on GTK 3: a drawing area that paints only its caption.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "gobject_ref.h"
#include "ui/controls.h"
#include "ui/window_def.h"
#include "widget_gtk.h"

namespace tolvane::gtk {

/// 透明标签: a caption drawn with no background of its own, black, one line, left-aligned and
/// centred vertically, letters 17 px high.
class NativeLabel final : public TransLabel {
 public:
  NativeLabel(const ControlDef& def, const WindowLife& life);
  [[nodiscard]] GtkWidget* Widget() const { return area_.get(); }
  void SetCaption(const ByteText& caption) override;

 private:
  static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self);

  const WindowLife& life_;
  std::string caption_;  // UTF-8
  ObjectRef<GtkWidget> area_;
};

}  // namespace tolvane::gtk
