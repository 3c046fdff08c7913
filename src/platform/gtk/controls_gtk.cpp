/*
 * Builds the window's edit box, label, button and timer from GTK and GLib parts. The widgets are
 * made in the constructors from a ControlDef; later reads and writes of text first pass
 * WindowLife::Check and convert between ByteText outside and UTF-8 inside. User input reaches the
 * program through SuperButton's callback, and time through GlibTimerSource's. Drawing, clicks and
 * ticks run under Guarded. GTK and GLib hold bare `this` pointers, so these objects must not move
 * or go away while a callback can still come.
 */
#include "controls_gtk.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/program.h"
#include "fatal_error.h"
#include "text_convert.h"

namespace tolvane::gtk {
namespace {

// Asks the toplevel's style for a named theme colour. A theme need not define the name, so each
// caller passes a fallback: {160, 160, 160} becomes about 0.627 per channel, opaque.
GdkRGBA ThemeColour(GtkWidget* widget, const char* name, Rgb fallback) {
  GdkRGBA colour{fallback.r / 255.0, fallback.g / 255.0, fallback.b / 255.0, 1.0};
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GtkStyleContext* style = gtk_widget_get_style_context(top != nullptr ? top : widget);
  GdkRGBA found;
  if (gtk_style_context_lookup_color(style, name, &found)) {
    colour = found;
  }
  return colour;
}

// Theme colours are doubles and may lie outside 0..1; clamping keeps the cast in range. 1.2 gives
// 255 and 0.25 gives 63.75, rounded to 64.
std::uint8_t Channel(double value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

void SetSource(cairo_t* cr, Rgb colour) {
  cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
}

// Rgb has no alpha, so the theme colour's own is lost and painting is opaque.
Rgb ToRgb(const GdkRGBA& colour) {
  return {Channel(colour.red), Channel(colour.green), Channel(colour.blue)};
}

}  // namespace

// Edit boxes and labels hold a reference to this object, not a copy, so they see the flag as soon
// as it is set.
void WindowLife::Check() const {
  if (closed) {
    FatalError(MessageWindowNotLoaded());
  }
}

void NameForAccessibility(GtkWidget* widget, const ControlDef& def, AtkRole role) {
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  const std::string name(def.name);
  atk_object_set_name(accessible, name.c_str());
  atk_object_set_role(accessible, role);
}

// ---- 编辑框 ----

GtkEditBox::GtkEditBox(const ControlDef& def, const WindowLife& life)
    : life_(life), multiLine_(def.multiLine) {
  // inner_ is the widget with the text and the focus; outer_ is the one that gets the size and
  // goes into the window. A text view needs a scroller around it, so the two differ; for a single
  // line both refer to the same entry.
  if (multiLine_) {
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    // Scrolls while typing past the last line, but shows no scroll bars.
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    // The external policy lets the text be taller than the scroller without a bar. With NEVER in
    // the vertical direction too, the box would grow with its text.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_EXTERNAL);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroller), view);
    // A left edge equal to kWindowWidth is already outside, since the last visible column is
    // kWindowWidth - 1.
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
  // This comes last because SetContent writes into inner_ and uses unseen_, so both must be in
  // place. It also checks life_, so making a box after the window has closed is fatal too.
  SetContent(ByteText(def.initialText));
}

ByteText GtkEditBox::Content() const {
  life_.Check();
  if (multiLine_) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(inner_.get()));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // TRUE includes text under an invisible tag; with FALSE a box beyond the window's edge would
    // read back as empty. The returned string is a new copy, so it is freed once converted.
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    ByteText bytes = FromUtf8(text);
    g_free(text);
    return bytes;
  }
  // This string belongs to the entry and must not be freed, unlike the buffer's copy above.
  return FromUtf8(gtk_entry_get_text(GTK_ENTRY(inner_.get())));
}

void GtkEditBox::SetContent(const ByteText& text) {
  life_.Check();
  const std::string utf8 = ToUtf8(text);
  if (multiLine_) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(inner_.get()));
    // The old text goes first, so the insertion at the start replaces it instead of being put
    // before it.
    gtk_text_buffer_set_text(buffer, "", 0);
    GtkTextIter start;
    gtk_text_buffer_get_start_iter(buffer, &start);
    // The tag has to be applied as part of the insertion, since plain set_text would add untagged
    // text that gets laid out. In a box that can be seen unseen_ is null, which ends the tag list
    // at once, and the text goes in without a tag.
    gtk_text_buffer_insert_with_tags(buffer, &start, utf8.data(), static_cast<gint>(utf8.size()),
                                     unseen_, nullptr);
  } else {
    gtk_entry_set_text(GTK_ENTRY(inner_.get()), utf8.c_str());
  }
}

// ---- 透明标签 ----

GtkTransLabel::GtkTransLabel(const ControlDef& def, const WindowLife& life)
    : life_(life), caption_(ToUtf8(ByteText(def.initialText))) {
  GtkWidget* area = gtk_drawing_area_new();
  area_ = ObjectRef<GtkWidget>(area);
  gtk_widget_set_size_request(area, def.width, def.height);
  g_signal_connect(area, "draw", G_CALLBACK(&GtkTransLabel::OnDraw), this);
  NameForAccessibility(area, def, ATK_ROLE_LABEL);
  // Screen readers cannot read what is drawn by hand, so the caption is also given as text;
  // SetCaption keeps the two in step.
  atk_object_set_description(gtk_widget_get_accessible(area), caption_.c_str());
}

void GtkTransLabel::SetCaption(const ByteText& caption) {
  life_.Check();
  // OnDraw reads caption_, so it must hold the new text before the repaint below is forced.
  caption_ = ToUtf8(caption);
  atk_object_set_description(gtk_widget_get_accessible(area_.get()), caption_.c_str());
  // The whole rectangle is drawn again over the window's background, so nothing of a longer
  // caption before stays, and at once, not at the next frame: the write is visible before it
  // returns, whatever the caller does next. GTK 3 keeps the synchronous repaint, deprecated.
  gtk_widget_queue_draw(area_.get());
  // An unrealized label has no GdkWindow and nothing to repaint; its first draw will use the
  // stored caption. Otherwise the pending updates are processed from the toplevel down, and the
  // flush sends the result to the display without waiting for the main loop.
  if (GdkWindow* window = gtk_widget_get_window(area_.get())) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_process_updates(gdk_window_get_toplevel(window), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gdk_display_flush(gdk_window_get_display(window));
  }
}

// Draws only the text, leaving the window's background to show around it. The font is set on each
// draw, so a change of the theme's font family is picked up.
gboolean GtkTransLabel::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* label = static_cast<GtkTransLabel*>(self);
  Guarded([&] {
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, label->caption_.c_str());
    // The context owns its font description, so a copy is altered. The layout makes its own copy
    // in turn, which is why this one can be freed right after it is set.
    PangoFontDescription* font = pango_font_description_copy(
        pango_context_get_font_description(gtk_widget_get_pango_context(widget)));
    // 17 px is the height of the letters without internal leading, i.e. the em size.
    pango_font_description_set_absolute_size(font, kLabelCharHeight * PANGO_SCALE);
    // Weight and style are reset so that a bold or italic theme font does not show; the family
    // stays the theme's.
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

// ---- 超级按钮 ----

SuperButton::SuperButton(const ControlDef& def, std::function<void()> onClick)
    : caption_(ToUtf8(ByteText(def.initialText))), onClick_(std::move(onClick)) {
  GtkWidget* area = gtk_drawing_area_new();
  area_ = ObjectRef<GtkWidget>(area);
  gtk_widget_set_size_request(area, def.width, def.height);
  gtk_widget_set_can_focus(area, def.takesFocus ? TRUE : FALSE);
  // The pointer handlers connected below depend on this mask, as a drawing area asks for no such
  // events itself.
  gtk_widget_add_events(area, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK |
                                  GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                  GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                  GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(area, "draw", G_CALLBACK(&SuperButton::OnDraw), this);
  g_signal_connect(area, "enter-notify-event", G_CALLBACK(&SuperButton::OnCrossing), this);
  g_signal_connect(area, "leave-notify-event", G_CALLBACK(&SuperButton::OnCrossing), this);
  g_signal_connect(area, "button-press-event", G_CALLBACK(&SuperButton::OnButton), this);
  g_signal_connect(area, "button-release-event", G_CALLBACK(&SuperButton::OnButton), this);
  g_signal_connect(area, "key-press-event", G_CALLBACK(&SuperButton::OnKey), this);
  g_signal_connect(area, "key-release-event", G_CALLBACK(&SuperButton::OnKey), this);
  g_signal_connect(area, "focus-out-event", G_CALLBACK(&SuperButton::OnFocusOut), this);
  NameForAccessibility(area, def, ATK_ROLE_PUSH_BUTTON);
  atk_object_set_description(gtk_widget_get_accessible(area), caption_.c_str());
}

gboolean SuperButton::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* button = static_cast<SuperButton*>(self);
  Guarded([&] {
    // The theme's colours stand for the system's: window background as the button face, the
    // base (entry) colour as highlight, the border colour as shadow, the text colour.
    const Rgb face = ToRgb(ThemeColour(widget, "theme_bg_color", {240, 240, 240}));
    const Rgb highlight = ToRgb(ThemeColour(widget, "theme_base_color", {255, 255, 255}));
    const Rgb shadow = ToRgb(ThemeColour(widget, "borders", {160, 160, 160}));
    const Rgb text = ToRgb(ThemeColour(widget, "theme_fg_color", {0, 0, 0}));
    // Leaving with the mouse button held drops the pressed look, and coming back restores it,
    // because mouseDown_ outlasts the crossing.
    const bool pressed = (button->mouseDown_ && button->inside_) || button->spaceDown_;
    const ButtonLook look =
        LookOf(ButtonStateOf(pressed, button->hover_, gtk_widget_has_focus(widget) != FALSE));
    const int w = gtk_widget_get_allocated_width(widget);
    const int h = gtk_widget_get_allocated_height(widget);

    // The face covers the whole area first; the edges and the caption are then drawn over it.
    SetSource(cr, look.lightFace ? LightenFace(face) : face);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
    if (look.edge != ButtonLook::Edge::kNone) {
      const bool raised = look.edge == ButtonLook::Edge::kRaised;
      cairo_set_line_width(cr, 1);
      SetSource(cr, raised ? highlight : shadow);  // top and left
      // Each pair of sides is one path, as cairo strokes a path in a single colour. The 0.5 puts
      // the 1 px line on whole pixels: centred at x = 0.5, it covers 0 to 1.
      cairo_move_to(cr, 0.5, h - 1);
      cairo_line_to(cr, 0.5, 0.5);
      cairo_line_to(cr, w - 1, 0.5);
      cairo_stroke(cr);
      SetSource(cr, raised ? shadow : highlight);  // bottom and right
      cairo_move_to(cr, w - 0.5, 0);
      cairo_line_to(cr, w - 0.5, h - 0.5);
      cairo_line_to(cr, 0, h - 0.5);
      cairo_stroke(cr);
    }

    PangoLayout* layout = gtk_widget_create_pango_layout(widget, button->caption_.c_str());
    // With the width set, a long caption wraps inside the button and Pango centres every line of
    // it.
    pango_layout_set_width(layout, w * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    int tw = 0;
    int th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    SetSource(cr, text);
    // The halved rest centres the text: with h = 40 and th = 16 it starts at y = 12 before
    // captionOffset is added on both axes.
    cairo_move_to(cr, look.captionOffset, (h - th) / 2 + look.captionOffset);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  });
  return TRUE;
}

gboolean SuperButton::OnCrossing(GtkWidget* widget, GdkEventCrossing* event, gpointer self) {
  auto* button = static_cast<SuperButton*>(self);
  // A move to or from a child window is not a real crossing and must not change the flags.
  if (event->detail == GDK_NOTIFY_INFERIOR) {
    return FALSE;
  }
  if (event->type == GDK_ENTER_NOTIFY) {
    button->inside_ = true;
    // Arriving with the left button held (a press that began elsewhere) shows no mouse-over;
    // coming back during our own press does.
    button->hover_ = button->mouseDown_ || (event->state & GDK_BUTTON1_MASK) == 0;
  } else {
    button->inside_ = false;
    button->hover_ = false;
  }
  gtk_widget_queue_draw(widget);
  return FALSE;
}

// The press only records state; the click is decided at the release. Buttons other than the left
// are passed on to GTK.
gboolean SuperButton::OnButton(GtkWidget* widget, GdkEventButton* event, gpointer self) {
  auto* button = static_cast<SuperButton*>(self);
  if (event->button != GDK_BUTTON_PRIMARY) {
    return FALSE;
  }
  if (event->type == GDK_BUTTON_PRESS) {
    gint doubleTime = 400;
    gint doubleDistance = 5;
    g_object_get(gtk_widget_get_settings(widget), "gtk-double-click-time", &doubleTime,
                 "gtk-double-click-distance", &doubleDistance, nullptr);
    // A second press counts as part of a double click only if it is near enough in time and in
    // both directions. With a limit of 5, a shift of 5 px still counts and 6 does not. The
    // unsigned subtraction gives the right interval even after the millisecond clock has wrapped.
    const bool secondOfDouble =
        button->lastPressValid_ &&
        event->time - button->lastPressTime_ <= static_cast<std::uint32_t>(doubleTime) &&
        std::abs(event->x - button->lastPressX_) <= doubleDistance &&
        std::abs(event->y - button->lastPressY_) <= doubleDistance;
    // The press is swallowed before mouseDown_ is set, so its release cannot click either.
    if (secondOfDouble) {
      button->lastPressValid_ = false;  // a third press begins a click again
      return TRUE;
    }
    button->lastPressValid_ = true;
    button->lastPressTime_ = event->time;
    button->lastPressX_ = event->x;
    button->lastPressY_ = event->y;
    gtk_widget_grab_focus(widget);
    button->mouseDown_ = true;
    button->inside_ = true;
    button->hover_ = true;
    gtk_widget_queue_draw(widget);
    return TRUE;
  }
  if (event->type == GDK_BUTTON_RELEASE && button->mouseDown_) {
    // State is settled and the redraw queued before Click, whose handler may close the window; the
    // widget is not used after it.
    button->mouseDown_ = false;
    // The press grabbed the pointer, so a release far outside still arrives here. Zero is inside,
    // while the width and height themselves are not.
    const bool over = event->x >= 0 && event->y >= 0 &&
                      event->x < gtk_widget_get_allocated_width(widget) &&
                      event->y < gtk_widget_get_allocated_height(widget);
    gtk_widget_queue_draw(widget);
    if (over) {
      button->Click();
    }
    return TRUE;
  }
  return event->type != GDK_BUTTON_RELEASE;  // the 2BUTTON and 3BUTTON events are not clicks
}

gboolean SuperButton::OnKey(GtkWidget* widget, GdkEventKey* event, gpointer self) {
  auto* button = static_cast<SuperButton*>(self);
  if (event->keyval != GDK_KEY_space && event->keyval != GDK_KEY_KP_Space) {
    return FALSE;
  }
  if (event->type == GDK_KEY_PRESS) {
    button->spaceDown_ = true;
    gtk_widget_queue_draw(widget);
  } else if (button->spaceDown_) {
    // The flag is cleared first, so one press of Space gives at most one click even if the handler
    // runs the main loop.
    button->spaceDown_ = false;
    gtk_widget_queue_draw(widget);
    button->Click();
  }
  return TRUE;
}

gboolean SuperButton::OnFocusOut(GtkWidget* widget, GdkEventFocus*, gpointer self) {
  auto* button = static_cast<SuperButton*>(self);
  button->spaceDown_ = false;  // Space released elsewhere is no click
  gtk_widget_queue_draw(widget);
  return FALSE;
}

// An empty callback is allowed and makes the click do nothing.
void SuperButton::Click() {
  Guarded([&] {
    // Keep the widget alive though the window may close while the handler waits.
    const ObjectRef<GtkWidget> hold(area_.get());
    if (onClick_) {
      onClick_();
    }
  });
}

// ---- 时钟 ----

void GlibTimerSource::Start(std::int32_t periodMs) {
  // Dropping the old source makes Start a restart: two timeouts never run side by side, and the
  // new period counts from now.
  source_.Reset();
  // periodMs must not be negative, since the cast would turn -1 into 4294967295 ms, nearly 50
  // days.
  GSource* source = g_timeout_source_new(static_cast<guint>(periodMs));
  g_source_set_callback(source, &GlibTimerSource::OnTimeout, this, nullptr);
  // A null context means GLib's default one, so ticks run on the thread that runs its main loop.
  g_source_attach(source, nullptr);
  source_.Reset(source);
}

void GlibTimerSource::Stop() {
  // Start makes the same call on an empty source_ the first time, so stopping a timer that is not
  // running is harmless.
  source_.Reset();
}

// The timeout repeats whatever the tick did; only Stop or a new Start ends it. A Start inside the
// tick replaces the running source, and the value returned here does not affect the new one.
gboolean GlibTimerSource::OnTimeout(gpointer self) {
  auto* timer = static_cast<GlibTimerSource*>(self);
  Guarded([&] {
    if (timer->onTick_) {
      timer->onTick_();
    }
  });
  return G_SOURCE_CONTINUE;  // a Stop inside the tick has already destroyed the source
}

}  // namespace tolvane::gtk
