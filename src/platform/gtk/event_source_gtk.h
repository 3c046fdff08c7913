// The event source of the loop and the wait: the GLib main context that GTK runs on.
#pragma once

#include <cstdint>

#include "app/backend.h"
#include "widget_gtk.h"

namespace tolvane::gtk {

class NativeEventSource final : public EventSource {
 public:
  explicit NativeEventSource(const WindowLife& life) : life_(life) {}

  [[nodiscard]] std::uint64_t NowMs() override;
  /// Non-blocking iterations of the main context while one dispatches anything, at most
  /// kMaxPendingRounds of them.
  bool DispatchPending() override;
  /// One blocking iteration of the main context, woken by a timeout at `deadlineMs`. GTK's
  /// event source may recurse, so a click dispatched here can wait again inside.
  void WaitAndDispatch(std::uint64_t deadlineMs) override;
  [[nodiscard]] bool WindowClosed() const override { return life_.closed; }
  /// Iterates the main context until the main window has been destroyed; gives 0.
  int RunLoop() override;

  /// Bounds DispatchPending so that a source that is always ready (an idle callback that keeps
  /// itself) cannot hold the wait away from its clock.
  static constexpr int kMaxPendingRounds = 1000;

 private:
  const WindowLife& life_;
};

}  // namespace tolvane::gtk
