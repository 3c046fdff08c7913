// Raises a fatal error for the tests of the error box: with no argument the control layer's
// "指定窗口尚未载入"; with the argument "throw", an exception out of a window procedure.
#include <windows.h>

#include <stdexcept>
#include <string_view>

#include "app/backend.h"
#include "app/program.h"
#include "platform/win32/window_proc.h"

namespace {

// A window whose procedure throws at WM_APP.
struct Thrower {
  HWND hwnd_ = nullptr;
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP) {
      throw std::runtime_error("thrown in a window procedure");
    }
    return DefWindowProcW(hwnd_, message, wParam, lParam);
  }
};

void ThrowInAWindowProcedure(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &tolvane::win32::OwnedWindowProc<Thrower>;
  wc.hInstance = instance;
  wc.lpszClassName = L"TolvaneThrower";
  RegisterClassExW(&wc);
  Thrower thrower;
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"thrower", WS_OVERLAPPED, 0, 0, 10, 10,
                                nullptr, nullptr, instance, &thrower);
  PostMessageW(window, WM_APP, 0, 0);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    DispatchMessageW(&message);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR commandLine, int /*show*/) {
  if (commandLine != nullptr && std::wstring_view(commandLine) == L"throw") {
    ThrowInAWindowProcedure(instance);
    return 0;  // not reached: the exception ends the process with the error box
  }
  tolvane::ReportFatalError(tolvane::MessageWindowNotLoaded());
}
