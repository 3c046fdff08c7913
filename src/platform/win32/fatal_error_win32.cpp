// The fatal error box on Windows: MessageBoxW without owner.
#include <windows.h>

#include <cstdio>
#include <string>

#include "app/backend.h"
#include "app/program.h"
#include "platform/win32/fatal_error_win32.h"
#include "platform/win32/text_win32.h"

namespace tolvane {

void ReportFatalError(const ByteText& message) noexcept {
  ByteText bytes;
  bool shown = false;
  try {
    bytes = FatalErrorText(0, message);
    const std::wstring text = win32::FromGb18030(bytes.View());
    const std::wstring title = win32::FromGb18030(FatalErrorTitle().View());
    shown = MessageBoxW(nullptr, text.c_str(), title.c_str(), win32::kFatalErrorBoxStyle) != 0;
  } catch (...) {
    // No memory for the texts: what there is still goes to stderr.
  }
  if (!shown) {
    std::fwrite(bytes.View().data(), 1, bytes.View().size(), stderr);
    std::fflush(stderr);
  }
  // ExitProcess, not exit(): the exit routine is not to run after a fatal error.
  ExitProcess(static_cast<UINT>(kFatalExitCode));
}

}  // namespace tolvane
