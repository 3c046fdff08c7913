// 超级按钮: the self-drawn flat push button.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "ui/window_def.h"

namespace tolvane::win32 {

/// A child window that draws itself: the plain button face, lightened with a raised edge while
/// the mouse is over it, lightened with a sunken edge and the caption moved while pressed. A
/// click is a press and release of the left button over it, or of Space while it has the focus;
/// the second press of a double click is no click. WM_PRINTCLIENT draws the same picture.
class NativeButton {
 public:
  /// Registers the window class once per process.
  static void RegisterClassOnce(HINSTANCE instance);

  /// A child of `parent` at the definition's place with its caption in `font`; `onClick` runs
  /// at every click. Handle() is null when the window cannot be created.
  NativeButton(HWND parent, const ControlDef& def, HFONT font, std::function<void()> onClick);
  ~NativeButton();
  NativeButton(const NativeButton&) = delete;
  NativeButton& operator=(const NativeButton&) = delete;

  [[nodiscard]] HWND Handle() const { return hwnd_; }

 private:
  template <typename Owner>
  friend LRESULT CALLBACK OwnedWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void Paint(HDC dc) const;
  [[nodiscard]] bool PointerInside() const;
  void SetFlags(bool hover, bool mouseDown, bool spaceDown);
  void Click();

  HWND hwnd_ = nullptr;
  std::wstring caption_;
  HFONT font_;
  std::function<void()> onClick_;
  bool hover_ = false;
  bool mouseDown_ = false;       // left button pressed on us, capture held
  bool clickOnRelease_ = false;  // false for the second press of a double click
  bool spaceDown_ = false;
  bool focused_ = false;
};

}  // namespace tolvane::win32
