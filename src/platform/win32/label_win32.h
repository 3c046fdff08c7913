// 透明标签, drawn by its window straight onto the window's background.
#pragma once

#include <windows.h>

#include <string>

#include "ui/controls.h"
#include "ui/window_def.h"

namespace tolvane::win32 {

/// A caption with no window of its own: the window that holds it calls Paint from its
/// WM_PAINT, and a caption write repaints the label's rectangle of that window at once.
class NativeLabel final : public TransLabel {
 public:
  /// At the definition's place with its initial caption.
  explicit NativeLabel(const ControlDef& def);
  /// The window the label is drawn on.
  void Attach(HWND window) { window_ = window; }
  void SetCaption(const ByteText& caption) override;
  /// Draws the caption in `font`, black, one line, left-aligned, centred vertically.
  void Paint(HDC dc, HFONT font) const;

 private:
  HWND window_ = nullptr;
  RECT place_;
  std::wstring caption_;
};

}  // namespace tolvane::win32
