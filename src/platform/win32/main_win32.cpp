// tolvane.exe: the Windows program. Start-up, the event loop, and the wiring of the core's two
// handlers to the window's button and timer.
#include <windows.h>
// ole2.h needs windows.h first.
#include <ole2.h>

#include <string>

#include "app/event_loop.h"
#include "app/program.h"
#include "platform/win32/clipboard_win32.h"
#include "platform/win32/event_source_win32.h"
#include "platform/win32/fatal_error_win32.h"
#include "platform/win32/fetch_wininet.h"
#include "platform/win32/settings_win32.h"
#include "platform/win32/window_win32.h"
#include "resolve/handlers.h"

namespace {

using namespace tolvane;

// OLE for the browser control, for the program's whole run.
class OleSession {
 public:
  OleSession() : ok_(SUCCEEDED(OleInitialize(nullptr))) {}
  ~OleSession() {
    if (ok_) {
      OleUninitialize();
    }
  }
  OleSession(const OleSession&) = delete;
  OleSession& operator=(const OleSession&) = delete;

 private:
  bool ok_;
};

int Run(HINSTANCE instance) {
  const OleSession ole;
  const std::wstring folder = win32::ProgramFolder();
  if (!folder.empty()) {
    SetCurrentDirectoryW(folder.c_str());
  }
  const ResolverSettings settings = win32::LoadResolverSettings(folder + L"tolvane.ini");

  ProgramState state;
  win32::NativePageFetcher fetcher;
  win32::NativeClipboard clipboard;
  HandlerEnv* env = nullptr;
  win32::MainWindow window(
      instance, [&env] { OnResolveClicked(*env); }, [&env] { OnCountdownTick(*env); });
  if (!window.Create()) {
    win32::FatalError(MessageLoadWindow());
  }
  win32::NativeEventSource events(window);
  PumpingWait wait(events);
  MainControls controls{window.编辑框1(),   window.编辑框2(), window.编辑框3(),
                        window.透明标签1(), window.时钟1(),   window.超文本浏览框1()};
  HandlerEnv handlerEnv{state, controls, wait, fetcher, clipboard, settings};
  env = &handlerEnv;

  window.Show();
  const int code = win32::RunEventLoop(window);
  OnProgramExit(state);
  return code;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
  int code = 0;
  tolvane::win32::Guarded([&] { code = Run(instance); });
  return code;
}
