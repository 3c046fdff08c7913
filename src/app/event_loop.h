// The event-pumping wait over a backend's event source.
#pragma once

#include <cstdint>

#include "app/backend.h"
#include "resolve/handlers.h"

namespace tolvane {

/// WaitPumpingEvents on an EventSource: dispatch what is queued twice, look at the clock,
/// dispatch twice more, then block until the next event or the deadline, and round again. So
/// an event queued while a nested run fetched is dispatched before the outer run looks at its
/// (long passed) deadline. A wait that is entered or woken after the window has closed
/// returns false at once.
class PumpingWait final : public EventWait {
 public:
  explicit PumpingWait(EventSource& source) : source_(source) {}
  bool WaitPumpingEvents(std::int32_t ms) override;
  /// The work runs on a std::jthread of its own; the loop looks at it every
  /// kWorkPollMs between the events it dispatches.
  bool RunPumpingEvents(const std::function<void(std::stop_token)>& work) override;

  /// How long the UI thread first waits for the work before it dispatches anything, and how
  /// often it looks again after that.
  static constexpr int kWorkFirstLookMs = 100;
  static constexpr int kWorkPollMs = 20;

 private:
  EventSource& source_;
};

}  // namespace tolvane
