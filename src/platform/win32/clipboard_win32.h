// The Windows clipboard.
#pragma once

#include "runtime/services.h"

namespace tolvane::win32 {

/// Puts the text on the clipboard as CF_TEXT (the GB18030 bytes and their NUL) and as
/// CF_UNICODETEXT, so that programs of any locale read the right characters.
class NativeClipboard final : public Clipboard {
 public:
  bool SetClipboardText(const ByteText& text) override;
};

}  // namespace tolvane::win32
