// The event loop and the event source of the event-pumping wait: the thread's message queue.
#pragma once

#include <windows.h>

#include <cstdint>

#include "app/event_loop.h"
#include "platform/win32/window_win32.h"

namespace tolvane::win32 {

/// The message queue the wait pumps: PeekMessageW, and MsgWaitForMultipleObjectsEx to block.
class NativeEventSource final : public EventSource {
 public:
  explicit NativeEventSource(MainWindow& window) : window_(window) {}
  [[nodiscard]] std::uint64_t NowMs() override;
  void DispatchEvents(std::uint64_t deadlineMs) override;
  [[nodiscard]] bool WindowClosed() const override { return window_.Closed(); }

 private:
  bool DispatchPending();
  MainWindow& window_;
};

/// Handles one message as the event loop does: pre-translation, then translate and dispatch.
void HandleMessage(MainWindow& window, MSG& message);

/// Runs the event loop until the quit request; gives its code.
int RunEventLoop(MainWindow& window);

}  // namespace tolvane::win32
