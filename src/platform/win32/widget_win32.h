// What the controls of the Windows window share: their place from the window definition, and
// the check that their window still exists.
#pragma once

#include <windows.h>

#include "ui/window_def.h"

namespace tolvane::win32 {

/// The control's rectangle in the client area.
[[nodiscard]] RECT PlaceOf(const ControlDef& def);

/// The instance that owns `window`, for the children created in it.
[[nodiscard]] HINSTANCE InstanceOf(HWND window);

/// A property operation on a control whose window has gone is the fatal error
/// "指定窗口尚未载入"; returns only while `window` exists.
void CheckLoaded(HWND window);

}  // namespace tolvane::win32
