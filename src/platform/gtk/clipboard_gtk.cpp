#include "clipboard_gtk.h"

#include <gtk/gtk.h>

#include <string>

#include "text_gtk.h"

namespace tolvane::gtk {

bool NativeClipboard::SetClipboardText(const ByteText& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return false;
  }
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) {
    return false;
  }
  const std::string utf8 = ToUtf8(text);
  gtk_clipboard_set_text(clipboard, utf8.data(), static_cast<gint>(utf8.size()));
  // A clipboard manager that speaks the protocol takes the text over when we exit; the program
  // itself never blocks waiting for one.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return true;
}

}  // namespace tolvane::gtk
