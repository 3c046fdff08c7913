/*
 * Drives GLib's default main context one iteration at a time, with the shared window state
 * deciding when the loops end.
 */
#include "event_source_gtk.h"

#include <glib.h>

#include "gobject_ref.h"

namespace tolvane::gtk {

std::uint64_t NativeEventSource::NowMs() {
  // GLib counts microseconds; the monotonic clock ignores changes of the wall clock.
  return static_cast<std::uint64_t>(g_get_monotonic_time() / 1000);
}

bool NativeEventSource::DispatchPending() {
  bool any = false;
  for (int round = 0; round < kMaxPendingRounds && !life_.closed; ++round) {
    if (g_main_context_iteration(nullptr, FALSE) == FALSE) {
      break;
    }
    any = true;
  }
  return any;
}

void NativeEventSource::WaitAndDispatch(std::uint64_t deadlineMs) {
  if (life_.closed) {
    return;
  }
  const std::uint64_t now = NowMs();
  if (deadlineMs <= now) {
    DispatchPending();
    return;
  }
  // GLib never fires a timeout early, so once it has, NowMs() has reached the deadline.
  GSource* source = g_timeout_source_new(static_cast<guint>(deadlineMs - now));
  g_source_set_callback(
      source, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(source, nullptr);
  // Takes over the creation reference and destroys the source on return, so a timeout that has not
  // fired cannot wake a later iteration.
  const SourceRef wake(source);
  g_main_context_iteration(nullptr, TRUE);
}

int NativeEventSource::RunLoop() {
  while (!life_.closed) {
    g_main_context_iteration(nullptr, TRUE);
  }
  return 0;
}

}  // namespace tolvane::gtk
