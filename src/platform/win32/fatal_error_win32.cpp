#include "platform/win32/fatal_error_win32.h"

#include <windows.h>

#include <new>
#include <string>

#include "app/program.h"
#include "platform/win32/text_win32.h"

namespace tolvane::win32 {

void FatalError(const ByteText& message) {
  const std::wstring text = FromGb18030(FatalErrorText(0, message).View());
  const std::wstring title = FromGb18030(FatalErrorTitle().View());
  MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  // ExitProcess, not exit(): the exit routine is not to run after a fatal error.
  ExitProcess(static_cast<UINT>(kFatalExitCode));
}

void FatalErrorFromException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // The size that failed is not known here; 0 says so rather than inventing one.
    FatalError(MessageOutOfMemory(0));
  } catch (...) {
    FatalError(ByteText());
  }
}

}  // namespace tolvane::win32
