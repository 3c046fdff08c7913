// The fatal error box on GTK: a modal message dialog without parent.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/backend.h"
#include "app/program.h"
#include "text_gtk.h"

namespace tolvane {

void ReportFatalError(const ByteText& message) noexcept {
  const std::string text = gtk::ToUtf8(FatalErrorText(0, message));
  if (gdk_display_get_default() != nullptr) {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), gtk::ToUtf8(FatalErrorTitle()).c_str());
    // GTK 3 message dialogs no longer show the icon of their type by themselves; the one way to
    // put it back is deprecated but still works.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(box), icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_show(icon);
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(box), FALSE);  // without owner it stands alone
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
  } else {
    std::fprintf(stderr, "tolvane: %s", text.c_str());
  }
  std::fflush(nullptr);
  // The exit routine is skipped, and so are the destructors of a program in an unknown state.
  _exit(kFatalExitCode & 0xFF);
}

}  // namespace tolvane
