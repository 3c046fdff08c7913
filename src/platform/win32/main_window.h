// The main window and its controls with USER/GDI and the W functions.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "app/event_loop.h"
#include "platform/win32/browser_host.h"
#include "platform/win32/super_button.h"
#include "ui/controls.h"
#include "ui/timer.h"

namespace tolvane::win32 {

/// 编辑框 on the system's edit control; text crosses as GB18030 <-> UTF-16.
class Win32EditBox final : public EditBox {
 public:
  Win32EditBox() = default;
  void Attach(HWND hwnd) { hwnd_ = hwnd; }
  [[nodiscard]] HWND Handle() const { return hwnd_; }
  [[nodiscard]] ByteText Content() const override;
  void SetContent(const ByteText& text) override;

 private:
  HWND hwnd_ = nullptr;
};

/// 透明标签, drawn by its window straight onto the window's background.
class Win32Label final : public TransLabel {
 public:
  Win32Label(RECT place, ByteText caption);
  void Attach(HWND window) { window_ = window; }
  void SetCaption(const ByteText& caption) override;
  /// Draws the caption in the label's font, black, one line, left, centred vertically.
  void Paint(HDC dc, HFONT font) const;

 private:
  HWND window_ = nullptr;
  RECT place_;
  std::wstring caption_;
};

/// 时钟's ticks as WM_TIMER messages of the main window, which Windows never queues up.
class Win32TimerSource final : public TimerSource {
 public:
  static constexpr UINT_PTR kTimerId = 1;
  void Attach(HWND window) { window_ = window; }
  void Start(std::int32_t periodMs) override;
  void Stop() override;
  [[nodiscard]] bool Running() const { return running_; }

 private:
  HWND window_ = nullptr;
  bool running_ = false;
};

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
  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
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
  Win32EditBox edit1_;
  Win32EditBox edit2_;
  Win32EditBox edit3_;
  Win32Label label_;
  Win32TimerSource timerSource_;
  PeriodicTimer timer_{timerSource_};
  std::unique_ptr<SuperButton> button_;
  std::unique_ptr<BrowserHost> browser_;
  HWND lastFocus_ = nullptr;
  bool closed_ = false;
};

/// The event source the wait blocks on: PeekMessageW and MsgWaitForMultipleObjectsEx.
class Win32EventSource final : public EventSource {
 public:
  explicit Win32EventSource(MainWindow& window) : window_(window) {}
  [[nodiscard]] std::uint64_t NowMs() override;
  void DispatchEvents(std::uint64_t deadlineMs) override;
  [[nodiscard]] bool WindowClosed() const override { return window_.Closed(); }

 private:
  bool DispatchPending();
  MainWindow& window_;
};

/// Handles one message as the event loop does: pre-translation, then translate and dispatch.
void HandleMessage(MainWindow& window, MSG& message);

/// Runs the event loop until the quit request; gives its code.
int RunEventLoop(MainWindow& window);

}  // namespace tolvane::win32
