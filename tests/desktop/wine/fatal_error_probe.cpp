// Raises the fatal error "指定窗口尚未载入" the way the control layer does, for the GUI test of
// the error box and the exit code.
#include <windows.h>

#include "app/backend.h"
#include "app/program.h"

int WINAPI wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
  tolvane::ReportFatalError(tolvane::MessageWindowNotLoaded());
}
