// Fatal errors of the runtime and the control layer.
#pragma once

#include "runtime/byte_text.h"

namespace tolvane::gtk {

/// Shows the modal error box without owner ("错误", error icon, one OK button, the text
/// FatalErrorText composes for `message`) and ends the process with exit status 255 without
/// the exit routine. Without a display the text goes to stderr instead.
[[noreturn]] void FatalError(const ByteText& message);

/// Runs `body`, turning any exception into a fatal error, so that none crosses a GTK signal.
template <typename Body>
void Guarded(Body&& body) noexcept;

}  // namespace tolvane::gtk

#include "fatal_error_inl.h"
