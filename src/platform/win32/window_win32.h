// The main window: USER/GDI, the W functions, and the seven controls it owns.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/win32/browser_mshtml.h"
#include "platform/win32/button_win32.h"
#include "platform/win32/edit_box_win32.h"
#include "platform/win32/label_win32.h"
#include "platform/win32/timer_win32.h"
#include "ui/controls.h"
#include "ui/timer.h"

namespace tolvane::win32 {

/// The window with its seven controls, built from the window definition. The window reaches
/// this object through GWLP_USERDATA.
class MainWindow {
 public:
  MainWindow(HINSTANCE instance, std::function<void()> onClick, std::function<void()> onTick);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  /// Creates the window, not yet shown, and its controls; false when that fails.
  bool Create();
  /// Shows the controls and the window, makes it active and gives 编辑框1 the focus.
  void Show();

  /// Keyboard pre-translation: the browser's keys while it has the focus, then Esc, Tab and
  /// Enter. True when the message was handled and must not be dispatched.
  bool PreTranslate(MSG& message);

  /// True once the window has been destroyed.
  [[nodiscard]] bool Closed() const { return closed_; }

  EditBox& 编辑框1() { return edit1_; }
  EditBox& 编辑框2() { return edit2_; }
  EditBox& 编辑框3() { return edit3_; }
  TransLabel& 透明标签1() { return label_; }
  PeriodicTimer& 时钟1() { return timer_; }
  HtmlViewer& 超文本浏览框1() { return *browser_; }

  [[nodiscard]] HWND Handle() const { return hwnd_; }

 private:
  template <typename Owner>
  friend LRESULT CALLBACK OwnedWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void MoveFocus(bool forward);
  [[nodiscard]] bool IsOurs(HWND window) const;

  struct FontDeleter {
    void operator()(HFONT font) const { DeleteObject(font); }
  };
  struct IconDeleter {
    void operator()(HICON icon) const { DestroyIcon(icon); }
  };

  HINSTANCE instance_;
  std::function<void()> onClick_;
  std::function<void()> onTick_;
  HWND hwnd_ = nullptr;
  std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter> labelFont_;
  std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter> bigIcon_;
  std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter> smallIcon_;
  NativeEditBox edit1_;
  NativeEditBox edit2_;
  NativeEditBox edit3_;
  NativeLabel label_;
  NativeTimer timerSource_;
  PeriodicTimer timer_{timerSource_};
  std::unique_ptr<NativeButton> button_;
  std::unique_ptr<NativeBrowser> browser_;
  HWND lastFocus_ = nullptr;
  bool closed_ = false;
};

}  // namespace tolvane::win32
