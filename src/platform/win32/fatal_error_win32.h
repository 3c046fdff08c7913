// Fatal errors of the runtime and the control layer.
#pragma once

#include "runtime/byte_text.h"

namespace tolvane::win32 {

/// Shows the modal error box without owner ("错误", error icon, one OK button, the text
/// FatalErrorText composes for `message`) and ends the process with exit code -1 without the
/// exit routine.
[[noreturn]] void FatalError(const ByteText& message);

/// The fatal error for the exception being handled (out of memory, or any other).
[[noreturn]] void FatalErrorFromException() noexcept;

/// Runs `body`, turning any exception into a fatal error, so that none crosses a window
/// procedure or a COM call.
template <typename Body>
void Guarded(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    FatalErrorFromException();
  }
}

}  // namespace tolvane::win32
