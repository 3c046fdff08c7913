/*
 * Repeats a tick on GLib's default main context until Stop or the next Start, which drops the
 * earlier source first.
 */
#include "timer_gtk.h"

#include "app/program.h"

namespace tolvane::gtk {

void NativeTimer::Start(std::int32_t periodMs) {
  source_.Reset();
  GSource* source = g_timeout_source_new(static_cast<guint>(periodMs));
  // GLib keeps this bare pointer, so the timer must outlive the attached source.
  g_source_set_callback(source, &NativeTimer::OnTimeout, this, nullptr);
  g_source_attach(source, nullptr);
  source_.Reset(source);
}

void NativeTimer::Stop() {
  source_.Reset();
}

gboolean NativeTimer::OnTimeout(gpointer self) {
  auto* timer = static_cast<NativeTimer*>(self);
  Program::Guard([&] {
    if (timer->onTick_) {
      timer->onTick_();
    }
  });
  return G_SOURCE_CONTINUE;  // a Stop inside the tick has already destroyed the source
}

}  // namespace tolvane::gtk
