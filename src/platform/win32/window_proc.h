// The window procedure of a window class whose windows each belong to one C++ object.
#pragma once

#include <windows.h>

#include "app/program.h"

namespace tolvane::win32 {

/// Passes the messages of a window to its owner. The owner is handed to CreateWindowExW as the
/// creation parameter and kept in GWLP_USERDATA; it has `HWND hwnd_`, set here from
/// WM_NCCREATE to WM_NCDESTROY, and `LRESULT Handle(UINT, WPARAM, LPARAM)`, and makes this
/// function its friend. An exception out of Handle becomes the fatal error box.
template <typename Owner>
LRESULT CALLBACK OwnedWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<Owner*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Owner*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    self->hwnd_ = nullptr;
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  LRESULT result = 0;
  Program::Guard([&] { result = self->Handle(message, wParam, lParam); });
  return result;
}

}  // namespace tolvane::win32
