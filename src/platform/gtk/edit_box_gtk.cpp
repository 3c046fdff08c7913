#include "edit_box_gtk.h"

#include <string>

#include "text_gtk.h"

namespace tolvane::gtk {

NativeEditBox::NativeEditBox(const ControlDef& def, const WindowLife& life)
    : life_(life), multiLine_(def.multiLine) {
  if (multiLine_) {
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    // Scrolls while typing past the last line, but shows no scroll bars.
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_EXTERNAL);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroller), view);
    if (def.left >= kWindowWidth) {
      // A box beyond the window's edge is never seen, yet GtkTextView lays out every line it
      // holds, hidden or not: a page of many megabytes on one line would take minutes and
      // gigabytes. Text that carries the invisible tag is stored but not laid out.
      unseen_ = gtk_text_buffer_create_tag(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), nullptr,
                                           "invisible", TRUE, nullptr);
    }
    inner_ = ObjectRef<GtkWidget>(view);
    outer_ = ObjectRef<GtkWidget>(scroller);
    NameForAccessibility(view, def, ATK_ROLE_TEXT);
  } else {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);  // the size request alone sets the width
    gtk_entry_set_activates_default(GTK_ENTRY(entry), FALSE);
    inner_ = ObjectRef<GtkWidget>(entry);
    outer_ = ObjectRef<GtkWidget>(entry);
    NameForAccessibility(entry, def, ATK_ROLE_ENTRY);
  }
  gtk_widget_set_can_focus(inner_.get(), def.takesFocus ? TRUE : FALSE);
  gtk_widget_set_size_request(outer_.get(), def.width, def.height);
  SetContent(ByteText(def.initialText));
}

ByteText NativeEditBox::Content() const {
  life_.Check();
  if (multiLine_) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(inner_.get()));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    ByteText bytes = FromUtf8(text);
    g_free(text);
    return bytes;
  }
  return FromUtf8(gtk_entry_get_text(GTK_ENTRY(inner_.get())));
}

void NativeEditBox::SetContent(const ByteText& text) {
  life_.Check();
  const std::string utf8 = ToUtf8(text);
  if (multiLine_) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(inner_.get()));
    gtk_text_buffer_set_text(buffer, "", 0);
    GtkTextIter start;
    gtk_text_buffer_get_start_iter(buffer, &start);
    gtk_text_buffer_insert_with_tags(buffer, &start, utf8.data(), static_cast<gint>(utf8.size()),
                                     unseen_, nullptr);
  } else {
    gtk_entry_set_text(GTK_ENTRY(inner_.get()), utf8.c_str());
  }
}

}  // namespace tolvane::gtk
