#include "platform/win32/timer_win32.h"

namespace tolvane::win32 {

void NativeTimer::Start(std::int32_t periodMs) {
  running_ = SetTimer(window_, kTimerId, static_cast<UINT>(periodMs), nullptr) != 0;
}

void NativeTimer::Stop() {
  running_ = false;
  if (window_ != nullptr && IsWindow(window_)) {
    KillTimer(window_, kTimerId);
    // KillTimer leaves a tick that is already due in the queue.
    MSG pending;
    while (PeekMessageW(&pending, window_, WM_TIMER, WM_TIMER, PM_REMOVE) != 0) {
    }
  }
}

}  // namespace tolvane::win32
