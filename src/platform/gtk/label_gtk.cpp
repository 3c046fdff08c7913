#include "label_gtk.h"

#include "app/program.h"
#include "text_gtk.h"

namespace tolvane::gtk {

NativeLabel::NativeLabel(const ControlDef& def, const WindowLife& life)
    : life_(life), caption_(ToUtf8(ByteText(def.initialText))) {
  GtkWidget* area = gtk_drawing_area_new();
  area_ = ObjectRef<GtkWidget>(area);
  gtk_widget_set_size_request(area, def.width, def.height);
  g_signal_connect(area, "draw", G_CALLBACK(&NativeLabel::OnDraw), this);
  NameForAccessibility(area, def, ATK_ROLE_LABEL);
  atk_object_set_description(gtk_widget_get_accessible(area), caption_.c_str());
}

void NativeLabel::SetCaption(const ByteText& caption) {
  life_.Check();
  caption_ = ToUtf8(caption);
  atk_object_set_description(gtk_widget_get_accessible(area_.get()), caption_.c_str());
  // The whole rectangle is drawn again over the window's background, so nothing of a longer
  // caption before stays, and at once, not at the next frame: the write is visible before it
  // returns, whatever the caller does next. GTK 3 keeps the synchronous repaint, deprecated.
  gtk_widget_queue_draw(area_.get());
  if (GdkWindow* window = gtk_widget_get_window(area_.get())) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_process_updates(gdk_window_get_toplevel(window), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gdk_display_flush(gdk_window_get_display(window));
  }
}

gboolean NativeLabel::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* label = static_cast<NativeLabel*>(self);
  Program::Guard([&] {
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, label->caption_.c_str());
    PangoFontDescription* font = pango_font_description_copy(
        pango_context_get_font_description(gtk_widget_get_pango_context(widget)));
    // 17 px is the height of the letters without internal leading, i.e. the em size.
    pango_font_description_set_absolute_size(font, kLabelCharHeight * PANGO_SCALE);
    pango_font_description_set_weight(font, PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(font, PANGO_STYLE_NORMAL);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_single_paragraph_mode(layout, TRUE);  // one line, line ends as glyphs
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    const int areaHeight = gtk_widget_get_allocated_height(widget);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, 0, (areaHeight - height) / 2);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  });
  return TRUE;
}

}  // namespace tolvane::gtk
