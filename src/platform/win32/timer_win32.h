// 时钟's ticks as WM_TIMER messages of the main window.
#pragma once

#include <windows.h>

#include <cstdint>

#include "ui/controls.h"

namespace tolvane::win32 {

/// A window timer, whose ticks Windows never queues up: WM_TIMER is made when the queue is
/// looked at and a period has passed, once however many have.
class NativeTimer final : public TimerSource {
 public:
  static constexpr UINT_PTR kTimerId = 1;
  /// The window whose WM_TIMER carries the ticks.
  void Attach(HWND window) { window_ = window; }
  void Start(std::int32_t periodMs) override;
  void Stop() override;
  /// False once stopped: a WM_TIMER that was already made is then no tick.
  [[nodiscard]] bool Running() const { return running_; }

 private:
  HWND window_ = nullptr;
  bool running_ = false;
};

}  // namespace tolvane::win32
