// What the controls of the Windows window share: their place from the window definition, the
// check that their window still exists, and owners for the GDI resources they draw with.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

#include "ui/window_def.h"

namespace tolvane::win32 {

/// The control's rectangle in the client area.
[[nodiscard]] RECT PlaceOf(const ControlDef& def);

/// The instance that owns `window`, for the children created in it.
[[nodiscard]] HINSTANCE InstanceOf(HWND window);

/// A property operation on a control whose window has gone is the fatal error
/// "指定窗口尚未载入"; returns only while `window` exists.
void CheckLoaded(HWND window);

/// Deletes a pen, brush or font (DeleteObject).
struct GdiObjectDeleter {
  void operator()(void* object) const { DeleteObject(static_cast<HGDIOBJ>(object)); }
};
template <typename Handle>
using GdiObject = std::unique_ptr<std::remove_pointer_t<Handle>, GdiObjectDeleter>;

/// Destroys an icon (DestroyIcon).
struct IconDeleter {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
using OwnedIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

/// A device context of a window, GetDC or GetWindowDC, released with ReleaseDC.
class WindowDc {
 public:
  enum class Area { kClient, kWhole };
  explicit WindowDc(HWND window, Area area = Area::kClient)
      : window_(window), dc_(area == Area::kClient ? GetDC(window) : GetWindowDC(window)) {}
  ~WindowDc() {
    if (dc_ != nullptr) {
      ReleaseDC(window_, dc_);
    }
  }
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;
  [[nodiscard]] HDC Get() const { return dc_; }

 private:
  HWND window_;
  HDC dc_;
};

}  // namespace tolvane::win32
