#include "app/event_loop.h"

namespace tolvane {

bool PumpingWait::WaitPumpingEvents(std::int32_t ms) {
  if (source_.WindowClosed()) {
    return false;
  }
  if (ms <= 0) {
    return true;
  }
  const std::uint64_t deadline = source_.NowMs() + static_cast<std::uint64_t>(ms);
  for (;;) {
    source_.DispatchEvents(deadline);
    if (source_.WindowClosed()) {
      return false;
    }
    if (source_.NowMs() >= deadline) {
      return true;
    }
  }
}

}  // namespace tolvane
