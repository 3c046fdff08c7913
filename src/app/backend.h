// Everything a platform backend provides, declared in one place: the main window with its
// controls and event bindings, the event source the loop and the wait run on, the page fetch,
// the clipboard, fatal-error reporting and settings loading. A backend implements exactly what
// this header declares; Program (app/program.h) holds every rule the backends share.
//
// The control, fetch and clipboard interfaces themselves are declared where the handlers that
// call them can see them (ui/controls.h, runtime/services.h): the handlers sit below app and
// must not include it. This header is the one a backend includes for all of them.
#pragma once

#include <cstdint>
#include <memory>

#include "resolve/handlers.h"
#include "runtime/byte_text.h"
#include "runtime/services.h"
#include "ui/controls.h"

namespace tolvane {

/// The backend's event loop and message queue, for the loop and for the event-pumping wait.
/// Every call happens on the UI thread. Dispatching an event may re-enter the wait.
class EventSource {
 public:
  virtual ~EventSource() = default;

  /// A monotonic millisecond count.
  [[nodiscard]] virtual std::uint64_t NowMs() = 0;

  /// Dispatches, without blocking, the events queued now and those queued while it dispatches,
  /// each exactly as the event loop would (keyboard pre-translation included), leaving a quit
  /// request queued for the loop. Dispatches nothing once the window is closed. A backend may
  /// stop after a bound of its choosing so that a source that is always ready cannot hold the
  /// wait away from its clock. True when it dispatched anything.
  virtual bool DispatchPending() = 0;

  /// Blocks until an event is queued or the clock reaches `deadlineMs`, then dispatches what is
  /// queued at that moment (as DispatchPending does, at least one round of it). Never spins:
  /// returns at once only when the deadline has passed or something was queued.
  virtual void WaitAndDispatch(std::uint64_t deadlineMs) = 0;

  /// True once the main window has been destroyed.
  [[nodiscard]] virtual bool WindowClosed() const = 0;

  /// Runs the event loop until the quit request that closing the main window posts; returns
  /// the request's code (0).
  virtual int RunLoop() = 0;
};

/// The two event bindings of the window definition, as the window delivers them. Program
/// implements them; neither lets an exception out (a failure inside is the fatal error box).
class WindowEvents {
 public:
  /// A completed click of 超级按钮1: a left press and release over it (the second press of a
  /// double click is none) or Space pressed and released while it has the focus.
  virtual void Click() noexcept = 0;
  /// One periodic event of 时钟1.
  virtual void Tick() noexcept = 0;

 protected:
  ~WindowEvents() = default;
};

/// The main window as a backend builds it from the window definition (ui/window_def.h): the
/// caption, the outer size centred on the primary display, the seven controls at their places
/// and sizes in creation order, Esc closing the window, Enter pressing nothing, Tab and
/// Shift+Tab moving the focus as Program::NextFocus says. Every property operation after the
/// window has been destroyed is the fatal error MessageWindowNotLoaded().
class BackendWindow {
 public:
  virtual ~BackendWindow() = default;

  virtual EditBox& 编辑框1() = 0;
  virtual EditBox& 编辑框2() = 0;
  virtual EditBox& 编辑框3() = 0;
  virtual TransLabel& 透明标签1() = 0;
  /// 时钟1's ticks; Program keeps the period rules (ui/timer.h) over it.
  virtual TimerSource& 时钟1() = 0;
  /// 超文本浏览框1; Program hands it ready request bytes (ui/browser.h).
  virtual HtmlViewer& 超文本浏览框1() = 0;

  /// The window's event source; lives as long as the window.
  virtual EventSource& Events() = 0;

  /// Shows every control marked as shown and the window, makes it the active window and puts
  /// the keyboard focus on the first control of FocusOrder() that the user can see (编辑框1).
  virtual void Show() = 0;
};

/// The platform: one object per process, constructed by the backend's main and handed to
/// Program.
class Backend {
 public:
  virtual ~Backend() = default;

  /// Creates the main window and its controls, not yet shown, delivering the click and the
  /// ticks to `events` for the window's whole life (Program passes itself while it is being
  /// constructed: the window keeps the reference and delivers nothing before Show()). Null
  /// when the window cannot be created; the program then ends with MessageLoadWindow().
  virtual std::unique_ptr<BackendWindow> LoadMainWindow(WindowEvents& events) = 0;

  /// The page fetch, for the process's whole run.
  virtual PageFetcher& Fetcher() = 0;

  /// The resolver installed with the program, for the process's whole run.
  virtual BundledResolver& Resolver() = 0;

  /// The system clipboard, for the process's whole run.
  virtual Clipboard& SystemClipboard() = 0;
};

/// Implemented by the backend (fatal_error_*): shows the modal error box without owner (title
/// FatalErrorTitle(), error icon, one OK button, the text FatalErrorText(0, message)) and ends
/// the process with exit code kFatalExitCode without running the exit routine. Where no box
/// can be shown, the text goes to stderr instead. Callable from anywhere on the UI thread.
[[noreturn]] void ReportFatalError(const ByteText& message) noexcept;

/// Implemented by the backend (settings_*): DefaultResolverSettings(), then the settings
/// files the platform reads (app/settings.h names the file, section and keys), then the
/// environment variables kEnvCipher and kEnvKey. A file that cannot be read or parsed gives
/// one line on stderr and leaves the values below it in force.
ResolverSettings LoadResolverSettings();

}  // namespace tolvane
