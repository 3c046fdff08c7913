// 编辑框 on the system's edit control.
#pragma once

#include <windows.h>

#include "ui/controls.h"
#include "ui/window_def.h"

namespace tolvane::win32 {

/// The system's edit control; text crosses as GB18030 <-> UTF-16. A read or write after the
/// control's window has gone is the fatal error "指定窗口尚未载入".
class NativeEditBox final : public EditBox {
 public:
  NativeEditBox() = default;

  /// Creates the control, not yet shown, as a child of `parent` at the place `def` gives: one
  /// line centred between top and bottom edge, or several lines with Enter as a line break; a
  /// sunken edge, the font `font`, no length limit of its own. False when that fails.
  bool Create(HWND parent, const ControlDef& def, HFONT font);
  /// Takes an edit control made elsewhere.
  void Attach(HWND hwnd) { hwnd_ = hwnd; }
  [[nodiscard]] HWND Handle() const { return hwnd_; }

  [[nodiscard]] ByteText Content() const override;
  void SetContent(const ByteText& text) override;

 private:
  HWND hwnd_ = nullptr;
};

}  // namespace tolvane::win32
