// The event-pumping wait over a backend's event source.
#pragma once

#include <cstdint>

#include "resolve/handlers.h"

namespace tolvane {

/// What the wait needs of a backend's event loop.
class EventSource {
 public:
  virtual ~EventSource() = default;
  /// A monotonic millisecond count.
  [[nodiscard]] virtual std::uint64_t NowMs() = 0;
  /// Dispatches every pending event exactly as the event loop would (keyboard pre-translation
  /// included), leaving a quit request queued for the loop. When nothing is pending it blocks
  /// until an event arrives or the clock reaches `deadlineMs`, and dispatches what arrived.
  /// Dispatch may re-enter the wait. Must block, never spin.
  virtual void DispatchEvents(std::uint64_t deadlineMs) = 0;
  /// True once the main window has been closed.
  [[nodiscard]] virtual bool WindowClosed() const = 0;
};

/// WaitPumpingEvents on an EventSource. A wait that is entered or woken after the window has
/// closed returns false at once.
class PumpingWait final : public EventWait {
 public:
  explicit PumpingWait(EventSource& source) : source_(source) {}
  bool WaitPumpingEvents(std::int32_t ms) override;

 private:
  EventSource& source_;
};

}  // namespace tolvane
