// The period rules of the timer control, over a backend's TimerSource.
#pragma once

#include <cstdint>

#include "ui/controls.h"

namespace tolvane {

class PeriodicTimer {
 public:
  explicit PeriodicTimer(TimerSource& source) : source_(source) {}

  /// Writes the period in milliseconds. A negative period counts as 0. Writing the current
  /// period changes nothing (a running timer keeps its phase); otherwise a running timer stops,
  /// and a period above 0 starts it anew, its first tick one full period after the write.
  void SetPeriod(std::int32_t periodMs);
  [[nodiscard]] std::int32_t Period() const { return period_; }

 private:
  TimerSource& source_;
  std::int32_t period_ = 0;
};

}  // namespace tolvane
