// The program: its state, the event-pumping wait, the two handlers' environment, start-up to
// exit, and the rules both backends share (the focus cycle, the exception that becomes the
// fatal error box). A backend's main constructs its Backend and runs a Program on it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "app/backend.h"
#include "app/event_loop.h"
#include "resolve/handlers.h"
#include "runtime/byte_text.h"
#include "ui/browser.h"
#include "ui/main_controls.h"
#include "ui/timer.h"
#include "ui/window_def.h"

namespace tolvane {

/// The exit routine, run once on normal exit: releases RequestUrl, PageText and FinalStatus.
void OnProgramExit(ProgramState& state);

/// The exit code after a fatal error (255 as a POSIX parent sees it).
inline constexpr int kFatalExitCode = -1;

/// The fatal error box's title, "错误".
const ByteText& FatalErrorTitle();

/// The fatal error box's text: "运行时出错!" and an empty line; when `code` is not 0,
/// "错误代码：" with the code and an empty line; when `message` is not empty, "错误信息：" with the
/// message and a line end. Line ends are CR LF.
ByteText FatalErrorText(std::int32_t code, const ByteText& message);

/// The fatal error messages the program can raise.
const ByteText& MessageLoadTemplates();    // 载入窗口模板数据段出错!
const ByteText& MessageLoadWindow();       // 载入启动窗口失败
const ByteText& MessageWindowNotLoaded();  // 指定窗口尚未载入
/// "分配 N 字节内存失败!" for `bytes` that could not be allocated.
ByteText MessageOutOfMemory(std::int64_t bytes);

/// Which way Tab moves the focus.
enum class FocusStep { kForward, kBackward };

class Program final : public WindowEvents {
 public:
  /// Loads the main window through `backend` (the fatal error MessageLoadWindow() when it
  /// cannot) and binds its click and ticks to the two handlers.
  Program(Backend& backend, ResolverSettings settings);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() = default;

  /// Shows the window, runs the event loop until the window has been closed, runs the exit
  /// routine and gives the exit code (0).
  int Run();

  /// OnResolveClicked.
  void Click() noexcept override;
  /// OnCountdownTick.
  void Tick() noexcept override;

  [[nodiscard]] const ProgramState& State() const { return state_; }

  /// The control Tab (kForward) or Shift+Tab (kBackward) moves the focus to from `current`,
  /// cycling through FocusOrder(). From a control outside the order (or none) forward goes to
  /// the first, backward to the last.
  static ControlId NextFocus(std::optional<ControlId> current, FocusStep step);

  /// The fatal error message for an exception that reached the event loop: out of memory gives
  /// MessageOutOfMemory(0) (the size is not known there), a std::exception its what() bytes,
  /// anything else the empty message.
  static ByteText FatalMessage(const std::exception_ptr& error) noexcept;

  /// Runs `body`; an exception out of it becomes the fatal error box (ReportFatalError with
  /// FatalMessage), so that none crosses a window procedure, a toolkit signal or a callback.
  template <typename Body>
  static void Guard(Body&& body) noexcept {
    try {
      body();
    } catch (...) {
      ReportFatalError(FatalMessage(std::current_exception()));
    }
  }

 private:
  static std::unique_ptr<BackendWindow> Loaded(std::unique_ptr<BackendWindow> window);

  Backend& backend_;
  const ResolverSettings settings_;
  ProgramState state_;
  std::unique_ptr<BackendWindow> window_;
  PeriodicTimer timer_;
  BrowserAddress browser_;
  PumpingWait wait_;
  MainControls controls_;
  HandlerEnv env_;
};

}  // namespace tolvane
