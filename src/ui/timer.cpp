/*
 * Restarts the tick source only when the clamped period differs from the stored one.
 */
#include "ui/timer.h"

namespace tolvane {

void PeriodicTimer::SetPeriod(std::int32_t periodMs) {
  const std::int32_t period = periodMs < 0 ? 0 : periodMs;
  if (period == period_) {
    return;
  }
  // Must be read before period_ is overwritten.
  const bool running = period_ > 0;
  period_ = period;
  if (running) {
    source_.Stop();
  }
  if (period_ > 0) {
    source_.Start(period_);
  }
}

}  // namespace tolvane
