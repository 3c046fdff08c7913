/*
 * Draws a push button on a bare GtkDrawingArea and turns raw pointer and key events into clicks.
 * The event handlers record what is held and where the pointer is, then queue a redraw, and OnDraw
 * derives the whole look from those flags. A finished left click or Space stroke ends in Click,
 * which runs the callback. The signals carry a bare `this`, so the object must stay at its address
 * for as long as the widget can emit them.
 */
#include "button_gtk.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/program.h"
#include "text_gtk.h"

namespace tolvane::gtk {
namespace {

// Looks the name up in the toplevel's style, so the button takes the window's colours and not
// those of a drawing area. The fallback stands when the theme does not define the name; its
// channels are scaled to 0..1, so 240 becomes about 0.941.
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

// The clamp comes first because a value outside 0..1 would not fit the byte. Rounding is to the
// nearest step: 0.5 gives 127.5, which becomes 128.
std::uint8_t Channel(double value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

void SetSource(cairo_t* cr, Rgb colour) {
  cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
}

// Alpha is dropped, so a translucent theme colour is painted opaque.
Rgb ToRgb(const GdkRGBA& colour) {
  return {Channel(colour.red), Channel(colour.green), Channel(colour.blue)};
}

}  // namespace

NativeButton::NativeButton(const ControlDef& def, std::function<void()> onClick)
    : caption_(ToUtf8(ByteText(def.initialText))), onClick_(std::move(onClick)) {
  GtkWidget* area = gtk_drawing_area_new();
  area_ = ObjectRef<GtkWidget>(area);
  gtk_widget_set_size_request(area, def.width, def.height);
  gtk_widget_set_can_focus(area, def.takesFocus ? TRUE : FALSE);
  // A drawing area does not select pointer events by itself; without this mask the crossing and
  // button handlers would not be called.
  gtk_widget_add_events(area, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK |
                                  GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                  GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                  GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(area, "draw", G_CALLBACK(&NativeButton::OnDraw), this);
  g_signal_connect(area, "enter-notify-event", G_CALLBACK(&NativeButton::OnCrossing), this);
  g_signal_connect(area, "leave-notify-event", G_CALLBACK(&NativeButton::OnCrossing), this);
  g_signal_connect(area, "button-press-event", G_CALLBACK(&NativeButton::OnButton), this);
  g_signal_connect(area, "button-release-event", G_CALLBACK(&NativeButton::OnButton), this);
  g_signal_connect(area, "key-press-event", G_CALLBACK(&NativeButton::OnKey), this);
  g_signal_connect(area, "key-release-event", G_CALLBACK(&NativeButton::OnKey), this);
  g_signal_connect(area, "focus-out-event", G_CALLBACK(&NativeButton::OnFocusOut), this);
  NameForAccessibility(area, def, ATK_ROLE_PUSH_BUTTON);
  // The accessible name is already the control's name, so the caption goes in as the description.
  atk_object_set_description(gtk_widget_get_accessible(area), caption_.c_str());
}

gboolean NativeButton::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* button = static_cast<NativeButton*>(self);
  Program::Guard([&] {
    // The theme's colours stand for the system's: window background as the button face, the
    // base (entry) colour as highlight, the border colour as shadow, the text colour.
    const Rgb face = ToRgb(ThemeColour(widget, "theme_bg_color", {240, 240, 240}));
    const Rgb highlight = ToRgb(ThemeColour(widget, "theme_base_color", {255, 255, 255}));
    const Rgb shadow = ToRgb(ThemeColour(widget, "borders", {160, 160, 160}));
    const Rgb text = ToRgb(ThemeColour(widget, "theme_fg_color", {0, 0, 0}));
    // A held mouse press counts only while the pointer is inside, so dragging off ends the pressed
    // look. Space counts wherever the pointer is.
    const bool pressed = (button->mouseDown_ && button->inside_) || button->spaceDown_;
    const ButtonLook look =
        LookOf(ButtonStateOf(pressed, button->hover_, gtk_widget_has_focus(widget) != FALSE));
    const int w = gtk_widget_get_allocated_width(widget);
    const int h = gtk_widget_get_allocated_height(widget);

    SetSource(cr, look.lightFace ? LightenFace(face) : face);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
    if (look.edge != ButtonLook::Edge::kNone) {
      const bool raised = look.edge == ButtonLook::Edge::kRaised;
      cairo_set_line_width(cr, 1);
      SetSource(cr, raised ? highlight : shadow);  // top and left
      // The half-pixel coordinates centre the 1 px line on a pixel column or row; at whole numbers
      // it would blur over two.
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
    // Pango counts in 1/PANGO_SCALE of a pixel. The layout is as wide as the button, so Pango
    // centres the lines and only the vertical position is worked out below.
    pango_layout_set_width(layout, w * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    int tw = 0;
    int th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    SetSource(cr, text);
    // A text 20 px high in a button of 30 starts at y = 5, and captionOffset then moves it by the
    // same amount in x and y.
    cairo_move_to(cr, look.captionOffset, (h - th) / 2 + look.captionOffset);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  });
  return TRUE;
}

gboolean NativeButton::OnCrossing(GtkWidget* widget, GdkEventCrossing* event, gpointer self) {
  auto* button = static_cast<NativeButton*>(self);
  // The pointer only moved between this window and a child of it, so it has not crossed the
  // button's border.
  if (event->detail == GDK_NOTIFY_INFERIOR) {
    return FALSE;
  }
  if (event->type == GDK_ENTER_NOTIFY) {
    button->inside_ = true;
    // Arriving with the left button held (a press that began elsewhere) shows no mouse-over;
    // coming back during our own press does.
    button->hover_ = button->mouseDown_ || (event->state & GDK_BUTTON1_MASK) == 0;
  } else {
    // mouseDown_ stays set, so a pointer that comes back before the release can still finish the
    // click.
    button->inside_ = false;
    button->hover_ = false;
  }
  gtk_widget_queue_draw(widget);
  return FALSE;
}

gboolean NativeButton::OnButton(GtkWidget* widget, GdkEventButton* event, gpointer self) {
  auto* button = static_cast<NativeButton*>(self);
  if (event->button != GDK_BUTTON_PRIMARY) {
    return FALSE;
  }
  if (event->type == GDK_BUTTON_PRESS) {
    gint doubleTime = 400;
    gint doubleDistance = 5;
    g_object_get(gtk_widget_get_settings(widget), "gtk-double-click-time", &doubleTime,
                 "gtk-double-click-distance", &doubleDistance, nullptr);
    // Both times are unsigned 32-bit milliseconds, so the difference survives a wrap of the clock:
    // a press at 4294967290 and one at 10 are 16 ms apart.
    const bool secondOfDouble =
        button->lastPressValid_ &&
        event->time - button->lastPressTime_ <= static_cast<std::uint32_t>(doubleTime) &&
        std::abs(event->x - button->lastPressX_) <= doubleDistance &&
        std::abs(event->y - button->lastPressY_) <= doubleDistance;
    // mouseDown_ is not set here, so the release that follows finds no press and makes no click.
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
    // The flag is cleared before Click, because the handler may wait for long and must not leave
    // the button looking pressed.
    button->mouseDown_ = false;
    // The grab that began with the press delivers the release here even from outside, so its
    // position decides. In a button 80 px wide, x = 79.9 is over it and x = 80 is not.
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

gboolean NativeButton::OnKey(GtkWidget* widget, GdkEventKey* event, gpointer self) {
  auto* button = static_cast<NativeButton*>(self);
  if (event->keyval != GDK_KEY_space && event->keyval != GDK_KEY_KP_Space) {
    return FALSE;
  }
  // Repeated presses while Space is held only set the flag again; the click comes at the release.
  if (event->type == GDK_KEY_PRESS) {
    button->spaceDown_ = true;
    gtk_widget_queue_draw(widget);
  } else if (button->spaceDown_) {
    // Reached only when the press came here and the focus has stayed since; other releases of
    // Space do nothing.
    button->spaceDown_ = false;
    gtk_widget_queue_draw(widget);
    button->Click();
  }
  return TRUE;
}

gboolean NativeButton::OnFocusOut(GtkWidget* widget, GdkEventFocus*, gpointer self) {
  auto* button = static_cast<NativeButton*>(self);
  button->spaceDown_ = false;  // Space released elsewhere is no click
  gtk_widget_queue_draw(widget);
  return FALSE;
}

// Both the mouse and the Space path end here. No member is read after the callback returns.
void NativeButton::Click() {
  Program::Guard([&] {
    // Keep the widget alive though the window may close while the handler waits.
    const ObjectRef<GtkWidget> hold(area_.get());
    if (onClick_) {
      onClick_();
    }
  });
}

}  // namespace tolvane::gtk
