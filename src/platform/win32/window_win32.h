// The main window: caption "Tolvane", outer size 225 x 218 centred on the primary screen, a
// thin fixed frame, and the seven controls of the window definition, with USER/GDI and the W
// functions.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>

#include "app/backend.h"
#include "app/program.h"
#include "platform/win32/browser_mshtml.h"
#include "platform/win32/button_win32.h"
#include "platform/win32/edit_box_win32.h"
#include "platform/win32/event_source_win32.h"
#include "platform/win32/label_win32.h"
#include "platform/win32/timer_win32.h"
#include "platform/win32/widget_win32.h"
#include "ui/window_def.h"

namespace tolvane::win32 {

/// The window reaches this object through GWLP_USERDATA.
class MainWindow final : public BackendWindow {
 public:
  /// The click of 超级按钮1 and the ticks of 时钟1 go to `events`.
  MainWindow(HINSTANCE instance, WindowEvents& events);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  /// Creates the window, not yet shown, and its controls; false when that fails.
  bool Create();
  /// Shows the controls and the window, makes it active and gives 编辑框1 the focus.
  void Show() override;

  /// Keyboard pre-translation: the browser's keys while it has the focus, then Esc, Tab and
  /// Enter. True when the message was handled and must not be dispatched.
  bool PreTranslate(MSG& message);

  /// True once the window has been destroyed.
  [[nodiscard]] bool Closed() const { return closed_; }

  EditBox& 编辑框1() override { return edit1_; }
  EditBox& 编辑框2() override { return edit2_; }
  EditBox& 编辑框3() override { return edit3_; }
  TransLabel& 透明标签1() override { return label_; }
  TimerSource& 时钟1() override { return timer_; }
  HtmlViewer& 超文本浏览框1() override { return *browser_; }
  EventSource& Events() override { return eventSource_; }

  [[nodiscard]] HWND Handle() const { return hwnd_; }

  /// The font the label is drawn in; null before Create().
  [[nodiscard]] HFONT LabelFont() const { return labelFont_.get(); }

 private:
  template <typename Owner>
  friend LRESULT CALLBACK OwnedWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  /// The control's own window; null for the timer and the label, which have none.
  [[nodiscard]] HWND WindowOf(ControlId id) const;
  [[nodiscard]] std::optional<ControlId> FocusedControl() const;
  void MoveFocus(FocusStep step);
  [[nodiscard]] bool IsOurs(HWND window) const;

  HINSTANCE instance_;
  WindowEvents& events_;
  NativeEventSource eventSource_{*this};
  HWND hwnd_ = nullptr;
  GdiObject<HFONT> labelFont_;
  OwnedIcon bigIcon_;
  OwnedIcon smallIcon_;
  NativeEditBox edit1_;
  NativeEditBox edit2_;
  NativeEditBox edit3_;
  NativeLabel label_;
  NativeTimer timer_;
  std::unique_ptr<NativeButton> button_;
  std::unique_ptr<NativeBrowser> browser_;
  HWND lastFocus_ = nullptr;
  bool closed_ = false;
};

}  // namespace tolvane::win32
