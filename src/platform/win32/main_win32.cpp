// tolvane.exe: the Windows program. Runs the program on the Windows backend.
#include <windows.h>

#include "app/backend.h"
#include "app/program.h"
#include "platform/win32/backend_win32.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
  int code = 0;
  tolvane::Program::Guard([&] {
    tolvane::win32::NativeBackend backend(instance);
    tolvane::Program program(backend, tolvane::LoadResolverSettings());
    code = program.Run();
  });
  return code;
}
