// The event source of the event-pumping wait: the GLib main context that GTK runs on.
#pragma once

#include "app/event_loop.h"
#include "controls_gtk.h"

namespace tolvane::gtk {

class GlibEventSource final : public EventSource {
 public:
  explicit GlibEventSource(const WindowLife& life) : life_(life) {}

  [[nodiscard]] std::uint64_t NowMs() override;
  /// One iteration of the main context: dispatches what is ready, or blocks until a source
  /// becomes ready or a timeout source at `deadlineMs` wakes it. GTK's event source may
  /// recurse, so a click dispatched here can wait again inside.
  void DispatchEvents(std::uint64_t deadlineMs) override;
  [[nodiscard]] bool WindowClosed() const override { return life_.closed; }

 private:
  const WindowLife& life_;
};

/// The program's event loop: runs until the main window has been closed.
void RunEventLoop(const WindowLife& life);

}  // namespace tolvane::gtk
