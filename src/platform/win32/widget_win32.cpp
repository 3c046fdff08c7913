/*
 * Helpers the controls share: a definition's position and size become the edges of a RECT, and a
 * window that has gone is reported as fatal.
 */
#include "platform/win32/widget_win32.h"

#include "app/backend.h"
#include "app/program.h"

namespace tolvane::win32 {

RECT PlaceOf(const ControlDef& def) {
  return {def.left, def.top, def.left + def.width, def.top + def.height};
}

HINSTANCE InstanceOf(HWND window) {
  return reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window, GWLP_HINSTANCE));
}

void CheckLoaded(HWND window) {
  if (window == nullptr || !IsWindow(window)) {
    ReportFatalError(MessageWindowNotLoaded());
  }
}

}  // namespace tolvane::win32
