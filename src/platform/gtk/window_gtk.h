// The main window: caption "Tolvane", outer size 225 x 218 centred on the primary display,
// fixed size, and the seven controls of the window definition in a GtkLayout.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "app/backend.h"
#include "app/program.h"
#include "browser_webkitgtk.h"
#include "button_gtk.h"
#include "edit_box_gtk.h"
#include "event_source_gtk.h"
#include "gobject_ref.h"
#include "label_gtk.h"
#include "timer_gtk.h"
#include "ui/window_def.h"
#include "widget_gtk.h"

namespace tolvane::gtk {

class MainWindow final : public BackendWindow {
 public:
  /// Creates the window and its controls (not yet shown); the click of 超级按钮1 and the ticks
  /// of 时钟1 go to `events`.
  explicit MainWindow(WindowEvents& events);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  /// Sizes the window to the outer size with the window manager's frame, centres it, shows it
  /// with the focus in 编辑框1 and makes it the active window.
  void Show() override;

  [[nodiscard]] const WindowLife& Life() const { return life_; }

  EditBox& 编辑框1() override { return *edit1_; }
  EditBox& 编辑框2() override { return *edit2_; }
  EditBox& 编辑框3() override { return *edit3_; }
  TransLabel& 透明标签1() override { return *label_; }
  TimerSource& 时钟1() override { return timer_; }
  HtmlViewer& 超文本浏览框1() override { return *browser_; }
  EventSource& Events() override { return events_; }

 private:
  static void OnDestroy(GtkWidget* widget, gpointer self);
  static gboolean OnKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean OnProperty(GtkWidget* widget, GdkEventProperty* event, gpointer self);
  static gboolean OnWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  [[nodiscard]] GtkWidget* FocusWidget(ControlId id) const;
  [[nodiscard]] std::optional<ControlId> FocusedControl() const;
  void MoveFocus(FocusStep step);
  // Sets the client area so that client plus frame is the outer size; true when it changed.
  bool FitToFrame();

  WindowLife life_;
  NativeEventSource events_{life_};
  ObjectRef<GtkWidget> window_;
  GtkWidget* layout_ = nullptr;  // owned by the window
  NativeTimer timer_;
  std::unique_ptr<NativeLabel> label_;
  std::unique_ptr<NativeButton> button_;
  std::unique_ptr<NativeEditBox> edit3_;
  std::unique_ptr<NativeEditBox> edit2_;
  std::unique_ptr<NativeEditBox> edit1_;
  std::unique_ptr<NativeBrowser> browser_;
  int clientWidth_ = 0;
  int clientHeight_ = 0;
};

}  // namespace tolvane::gtk
