// Throws an exception out of a window procedure, for the test that it becomes the error box
// with the exception's message. A program of its own: the GUI suite gives the fatal error
// probe a virtual desktop of its own, where the backend test could not find the box.
#include <windows.h>

#include <stdexcept>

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

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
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
  return 0;  // not reached: the exception ends the process with the error box
}
