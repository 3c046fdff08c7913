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
    source_.DispatchPending();
    source_.DispatchPending();
    if (source_.WindowClosed()) {
      return false;
    }
    if (source_.NowMs() >= deadline) {
      return true;
    }
    source_.DispatchPending();
    source_.DispatchPending();
    if (source_.WindowClosed()) {
      return false;
    }
    // Blocks rather than spins: the wait keeps no processor busy for its ten seconds.
    source_.WaitAndDispatch(deadline);
  }
}

}  // namespace tolvane
