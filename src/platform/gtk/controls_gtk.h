// The controls of the main window on GTK 3 widgets.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>

#include "gobject_ref.h"
#include "ui/controls.h"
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

/// 编辑框 as a GtkEntry (one line) or a GtkTextView (several lines, wrapping, no scroll bars).
class GtkEditBox final : public EditBox {
 public:
  GtkEditBox(const ControlDef& def, const WindowLife& life);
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

/// 透明标签: a caption drawn with no background of its own, black, one line, left-aligned and
/// centred vertically, letters 17 px high.
class GtkTransLabel final : public TransLabel {
 public:
  GtkTransLabel(const ControlDef& def, const WindowLife& life);
  [[nodiscard]] GtkWidget* Widget() const { return area_.get(); }
  void SetCaption(const ByteText& caption) override;

 private:
  static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self);

  const WindowLife& life_;
  std::string caption_;  // UTF-8
  ObjectRef<GtkWidget> area_;
};

/// 超级按钮: a flat self-drawn button. A click is a left press and release over it (the second
/// press of a double click does not count) or Space pressed and released while it has focus.
class SuperButton {
 public:
  SuperButton(const ControlDef& def, std::function<void()> onClick);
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

/// 时钟's ticks on a GLib timeout. GLib reschedules a timeout from the moment its callback
/// returns, so ticks missed while the UI thread was busy never pile up.
class GlibTimerSource final : public TimerSource {
 public:
  explicit GlibTimerSource(std::function<void()> onTick) : onTick_(std::move(onTick)) {}
  void Start(std::int32_t periodMs) override;
  void Stop() override;

 private:
  static gboolean OnTimeout(gpointer self);
  std::function<void()> onTick_;
  SourceRef source_;
};

}  // namespace tolvane::gtk
