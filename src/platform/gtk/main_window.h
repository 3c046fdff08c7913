// The main window: caption "Tolvane", outer size 225 x 218 centred on the primary display,
// fixed size, and the seven controls of the window definition in a GtkLayout.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "controls_gtk.h"
#include "gobject_ref.h"
#include "html_viewer_gtk.h"
#include "ui/timer.h"

namespace tolvane::gtk {

class MainWindow {
 public:
  /// Creates the window and its controls (not yet shown). `onClick` runs for a click of
  /// 超级按钮1, `onTick` for each tick of 时钟1.
  MainWindow(std::function<void()> onClick, std::function<void()> onTick);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  /// Sizes the window to the outer size with the window manager's frame, centres it, shows it
  /// with the focus in 编辑框1 and makes it the active window.
  void Show();

  [[nodiscard]] const WindowLife& Life() const { return life_; }

  GtkEditBox& 编辑框1() { return *edit1_; }
  GtkEditBox& 编辑框2() { return *edit2_; }
  GtkEditBox& 编辑框3() { return *edit3_; }
  GtkTransLabel& 透明标签1() { return *label_; }
  PeriodicTimer& 时钟1() { return timer_; }
  LazyHtmlViewer& 超文本浏览框1() { return *browser_; }

 private:
  static void OnDestroy(GtkWidget* widget, gpointer self);
  static gboolean OnKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean OnProperty(GtkWidget* widget, GdkEventProperty* event, gpointer self);
  static gboolean OnWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  GtkWidget* FocusWidget(ControlId id) const;
  void MoveFocus(bool forward);
  // Sets the client area so that client plus frame is the outer size; true when it changed.
  bool FitToFrame();

  WindowLife life_;
  ObjectRef<GtkWidget> window_;
  GtkWidget* layout_ = nullptr;  // owned by the window
  GlibTimerSource timerSource_;
  PeriodicTimer timer_;
  std::unique_ptr<GtkTransLabel> label_;
  std::unique_ptr<SuperButton> button_;
  std::unique_ptr<GtkEditBox> edit3_;
  std::unique_ptr<GtkEditBox> edit2_;
  std::unique_ptr<GtkEditBox> edit1_;
  std::unique_ptr<LazyHtmlViewer> browser_;
  int clientWidth_ = 0;
  int clientHeight_ = 0;
};

}  // namespace tolvane::gtk
