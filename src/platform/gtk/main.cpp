// tolvane: the Linux program. Start-up, the event loop, and the wiring of the core's two
// handlers to the window's button and timer.
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "app/event_loop.h"
#include "app/program.h"
#include "clipboard_gtk.h"
#include "event_source_glib.h"
#include "fatal_error.h"
#include "html_viewer_gtk.h"
#include "lazy_fetcher.h"
#include "main_window.h"
#include "resolve/handlers.h"
#include "settings_gtk.h"

namespace {

using namespace tolvane;

int Run() {
  ProgramState state;
  const ResolverSettings settings = gtk::LoadResolverSettings();
  gtk::LazyPageFetcher fetcher;
  gtk::GtkClipboardText clipboard;
  HandlerEnv* env = nullptr;
  int running = 0;  // resolve commands in progress, nested ones included

  std::unique_ptr<gtk::MainWindow> window;
  auto onClick = [&] {
    ++running;
    OnResolveClicked(*env);
    --running;
    // Nothing of the page is used after the fetch: once no command runs, the web process ends.
    if (running == 0) {
      window->超文本浏览框1().EndWebProcess();
    }
  };
  auto onTick = [&] { OnCountdownTick(*env); };
  window = std::make_unique<gtk::MainWindow>(onClick, onTick);

  gtk::GlibEventSource events(window->Life());
  PumpingWait wait(events);
  MainControls controls{window->编辑框1(),   window->编辑框2(), window->编辑框3(),
                        window->透明标签1(), window->时钟1(),   window->超文本浏览框1()};
  HandlerEnv handlerEnv{state, controls, wait, fetcher, clipboard, settings};
  env = &handlerEnv;

  window->Show();
  gtk::RunEventLoop(window->Life());
  OnProgramExit(state);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tolvane::gtk::PrepareBrowserEnvironment();
  // Placing the window on the display needs X11; under Wayland GTK goes through XWayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "tolvane: cannot open the display\n");
    tolvane::gtk::FatalError(tolvane::MessageLoadWindow());
  }
  int code = 0;
  tolvane::gtk::Guarded([&] { code = Run(); });
  return code;
}
