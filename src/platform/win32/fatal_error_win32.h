// The fatal error box on Windows (ReportFatalError, app/backend.h).
#pragma once

#include <windows.h>

namespace tolvane::win32 {

/// The box's MessageBoxW style: one OK button, the error icon, brought to the foreground (it has
/// no owner to come up with).
inline constexpr UINT kFatalErrorBoxStyle = MB_OK | MB_ICONERROR | MB_SETFOREGROUND;

}  // namespace tolvane::win32
