#include "event_source_glib.h"

#include <glib.h>

#include "gobject_ref.h"

namespace tolvane::gtk {

std::uint64_t GlibEventSource::NowMs() {
  return static_cast<std::uint64_t>(g_get_monotonic_time() / 1000);
}

void GlibEventSource::DispatchEvents(std::uint64_t deadlineMs) {
  if (life_.closed) {
    return;
  }
  const std::uint64_t now = NowMs();
  SourceRef wake;
  if (deadlineMs > now) {
    // GLib never fires a timeout early, so once it has, NowMs() has reached the deadline.
    GSource* source = g_timeout_source_new(static_cast<guint>(deadlineMs - now));
    g_source_set_callback(
        source, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(source, nullptr);
    wake.Reset(source);
  }
  g_main_context_iteration(nullptr, deadlineMs > now ? TRUE : FALSE);
}

void RunEventLoop(const WindowLife& life) {
  while (!life.closed) {
    g_main_context_iteration(nullptr, TRUE);
  }
}

}  // namespace tolvane::gtk
