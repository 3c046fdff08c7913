// The system clipboard through GTK.
#pragma once

#include "runtime/services.h"

namespace tolvane::gtk {

class NativeClipboard final : public Clipboard {
 public:
  /// Offers the UTF-8 form of `text` as the CLIPBOARD selection and lets a clipboard manager
  /// keep it after the program exits.
  bool SetClipboardText(const ByteText& text) override;
};

}  // namespace tolvane::gtk
