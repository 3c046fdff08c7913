#include "window_gtk.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <optional>

#include "app/program.h"
#include "app_icon.h"
#include "text_gtk.h"

namespace tolvane::gtk {
namespace {

struct Extents {
  long left = 0;
  long right = 0;
  long top = 0;
  long bottom = 0;
};

// The frame the window manager puts around the window, from _NET_FRAME_EXTENTS.
std::optional<Extents> FrameExtents(GtkWidget* window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  if (gdkWindow == nullptr || !GDK_IS_X11_WINDOW(gdkWindow)) {
    return std::nullopt;
  }
  Display* display = GDK_WINDOW_XDISPLAY(gdkWindow);
  const Atom property = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(gdk_window_get_display(gdkWindow));
  const int status = XGetWindowProperty(display, GDK_WINDOW_XID(gdkWindow), property, 0, 4, False,
                                        XA_CARDINAL, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdkWindow));
  std::optional<Extents> result;
  if (status == Success && type == XA_CARDINAL && format == 32 && count == 4 && data != nullptr) {
    const auto* values = reinterpret_cast<const long*>(data);
    result = Extents{values[0], values[1], values[2], values[3]};
  }
  if (data != nullptr) {
    XFree(data);
  }
  return result;
}

// Asks the window manager to set _NET_FRAME_EXTENTS on the realized, unmapped window, so the
// client size can be right before the window first appears.
bool RequestFrameExtents(GtkWidget* window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (gdkWindow == nullptr || !GDK_IS_X11_WINDOW(gdkWindow) ||
      !gdk_x11_screen_supports_net_wm_hint(
          screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS"))) {
    return false;
  }
  Display* display = GDK_WINDOW_XDISPLAY(gdkWindow);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(gdkWindow);
  event.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
  event.xclient.format = 32;
  XSendEvent(display, GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
  return true;
}

// Mends the theme's entry sizes: Adwaita asks for taller entries than the 32 px the layout
// gives them, and a widget in a GtkLayout would take its own request.
constexpr const char* kCss =
    "entry { min-height: 0; padding-top: 0; padding-bottom: 0; }\n"
    "#tolvane-browser { background-color: white; }\n";

}  // namespace

MainWindow::MainWindow(WindowEvents& events) : timer_([&events] { events.Tick(); }) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = ObjectRef<GtkWidget>(window);
  gtk_window_set_title(GTK_WINDOW(window), ToUtf8(WindowCaption()).c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NORMAL);
  SetAppIcon(GTK_WINDOW(window));
  gtk_widget_add_events(window, GDK_PROPERTY_CHANGE_MASK);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  // A GtkLayout does not grow to fit its children: the hidden controls beyond the right edge
  // stay out of the size request.
  layout_ = gtk_layout_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(window), layout_);
  clientWidth_ = kWindowWidth;
  clientHeight_ = kWindowHeight;
  gtk_widget_set_size_request(layout_, clientWidth_, clientHeight_);

  auto put = [this](GtkWidget* widget, const ControlDef& def) {
    gtk_layout_put(GTK_LAYOUT(layout_), widget, def.left, def.top);
  };
  for (const ControlDef& def : MainWindowControls()) {
    switch (def.id) {
      case ControlId::k时钟1:
        break;  // no visible form
      case ControlId::k透明标签1:
        label_ = std::make_unique<NativeLabel>(def, life_);
        put(label_->Widget(), def);
        break;
      case ControlId::k超级按钮1:
        button_ = std::make_unique<NativeButton>(def, [&events] { events.Click(); });
        put(button_->Widget(), def);
        break;
      case ControlId::k编辑框3:
        edit3_ = std::make_unique<NativeEditBox>(def, life_);
        put(edit3_->Outer(), def);
        break;
      case ControlId::k编辑框2:
        edit2_ = std::make_unique<NativeEditBox>(def, life_);
        put(edit2_->Outer(), def);
        break;
      case ControlId::k编辑框1:
        edit1_ = std::make_unique<NativeEditBox>(def, life_);
        put(edit1_->Outer(), def);
        break;
      case ControlId::k超文本浏览框1:
        browser_ = std::make_unique<NativeBrowser>(def, life_);
        gtk_widget_set_name(browser_->Widget(), "tolvane-browser");
        put(browser_->Widget(), def);
        break;
    }
  }

  g_signal_connect(window, "destroy", G_CALLBACK(&MainWindow::OnDestroy), this);
  g_signal_connect(window, "key-press-event", G_CALLBACK(&MainWindow::OnKeyPress), this);
  g_signal_connect(window, "property-notify-event", G_CALLBACK(&MainWindow::OnProperty), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&MainWindow::OnWindowState), this);
}

MainWindow::~MainWindow() {
  timer_.Stop();
  if (!life_.closed) {
    gtk_widget_destroy(window_.get());
  }
}

void MainWindow::Show() {
  GtkWidget* window = window_.get();
  gtk_widget_realize(window);
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  // Close, move and minimise only; no maximise, no resize.
  gdk_window_set_functions(
      gdkWindow, static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
  gdk_window_set_decorations(
      gdkWindow, static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU |
                                              GDK_DECOR_MINIMIZE));

  if (RequestFrameExtents(window)) {
    // The window manager answers within a few milliseconds; wait a little at most.
    const gint64 until = g_get_monotonic_time() + 250 * 1000;
    while (!FrameExtents(window) && g_get_monotonic_time() < until) {
      GSource* wake = g_timeout_source_new(10);
      g_source_set_callback(
          wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(wake, nullptr);
      g_main_context_iteration(nullptr, TRUE);
      g_source_destroy(wake);
      g_source_unref(wake);
    }
  }
  FitToFrame();

  // Centred on the whole primary display, by the window definition's integer rule.
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  GdkRectangle screen{0, 0, 0, 0};
  if (monitor != nullptr) {
    gdk_monitor_get_geometry(monitor, &screen);
  }
  const Point origin = CentredWindowOrigin(screen.width, screen.height);
  gtk_window_set_gravity(GTK_WINDOW(window), GDK_GRAVITY_NORTH_WEST);
  gtk_window_move(GTK_WINDOW(window), screen.x + origin.x, screen.y + origin.y);

  gtk_widget_show_all(layout_);
  // The two controls beyond the right edge stay unmapped: no one can see them, and a mapped
  // one costs dearly for nothing. WebKit treats an unmapped view's page as hidden, like a
  // background tab, and neither paints it nor ships its pictures to this process; GtkTextView
  // lays out no text it does not show, where a mapped one would wrap a whole page of many
  // megabytes on one line (gigabytes of memory, minutes of work).
  gtk_widget_hide(browser_->Widget());
  gtk_widget_hide(edit3_->Outer());
  gtk_widget_grab_focus(edit1_->Focusable());
  gtk_window_present(GTK_WINDOW(window));
}

bool MainWindow::FitToFrame() {
  const Extents frame = FrameExtents(window_.get()).value_or(Extents{});
  const int width = std::max(1, kWindowWidth - static_cast<int>(frame.left + frame.right));
  const int height = std::max(1, kWindowHeight - static_cast<int>(frame.top + frame.bottom));
  if (width == clientWidth_ && height == clientHeight_) {
    return false;
  }
  clientWidth_ = width;
  clientHeight_ = height;
  gtk_widget_set_size_request(layout_, width, height);
  gtk_window_resize(GTK_WINDOW(window_.get()), width, height);
  return true;
}

void MainWindow::OnDestroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  window->life_.closed = true;
  window->timer_.Stop();  // destroying the window stops the timer
}

GtkWidget* MainWindow::FocusWidget(ControlId id) const {
  switch (id) {
    case ControlId::k编辑框1:
      return edit1_->Focusable();
    case ControlId::k编辑框2:
      return edit2_->Focusable();
    case ControlId::k编辑框3:
      return edit3_->Focusable();
    case ControlId::k超级按钮1:
      return button_->Widget();
    case ControlId::k超文本浏览框1:
      return browser_->Widget();
    case ControlId::k时钟1:
    case ControlId::k透明标签1:
      break;
  }
  return nullptr;
}

std::optional<ControlId> MainWindow::FocusedControl() const {
  GtkWidget* current = gtk_window_get_focus(GTK_WINDOW(window_.get()));
  for (const ControlDef& def : MainWindowControls()) {
    if (current != nullptr && FocusWidget(def.id) == current) {
      return def.id;
    }
  }
  return std::nullopt;
}

void MainWindow::MoveFocus(FocusStep step) {
  gtk_widget_grab_focus(FocusWidget(Program::NextFocus(FocusedControl(), step)));
}

gboolean MainWindow::OnKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  const guint modifiers = event->state & static_cast<guint>(gtk_accelerator_get_default_mod_mask());
  constexpr auto kShift = static_cast<guint>(GDK_SHIFT_MASK);
  switch (event->keyval) {
    case GDK_KEY_Escape:
      if (modifiers == 0) {
        gtk_window_close(GTK_WINDOW(widget));
        return TRUE;
      }
      break;
    case GDK_KEY_Tab:
    case GDK_KEY_KP_Tab:
    case GDK_KEY_ISO_Left_Tab:
      if ((modifiers & ~kShift) == 0) {
        const bool back = (modifiers & kShift) != 0 || event->keyval == GDK_KEY_ISO_Left_Tab;
        window->MoveFocus(back ? FocusStep::kBackward : FocusStep::kForward);
        return TRUE;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

gboolean MainWindow::OnProperty(GtkWidget*, GdkEventProperty* event, gpointer self) {
  // The frame can change after the first map (another theme, a late window manager).
  if (event->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) {
    static_cast<MainWindow*>(self)->FitToFrame();
  }
  return FALSE;
}

gboolean MainWindow::OnWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  // Where a window manager still offers maximise, it does nothing.
  if ((event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0) {
    gtk_window_unmaximize(GTK_WINDOW(widget));
    gtk_window_unfullscreen(GTK_WINDOW(widget));
  }
  return FALSE;
}

}  // namespace tolvane::gtk
