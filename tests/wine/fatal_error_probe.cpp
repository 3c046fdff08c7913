// Raises the fatal error "指定窗口尚未载入" the way the control layer does, for the GUI test of
// the error box and the exit code.
#include <windows.h>

#include "app/program.h"
#include "platform/win32/fatal_error_win32.h"

int WINAPI wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
  tolvane::win32::FatalError(tolvane::MessageWindowNotLoaded());
}
