// The event source of the loop and the wait: the UI thread's message queue.
#pragma once

#include <windows.h>

#include <cstdint>

#include "app/backend.h"

namespace tolvane::win32 {

class MainWindow;

class NativeEventSource final : public EventSource {
 public:
  explicit NativeEventSource(MainWindow& window) : window_(window) {}

  /// GetTickCount64.
  [[nodiscard]] std::uint64_t NowMs() override;
  /// Takes and handles queued messages (keyboard pre-translation, then translate and dispatch)
  /// while PeekMessageW finds one, at most kMaxPendingMessages of them; a quit request is put
  /// back for the loop.
  bool DispatchPending() override;
  /// Sleeps in MsgWaitForMultipleObjectsEx until input of any kind (messages, paints, timer
  /// ticks) arrives or the deadline, then handles what is queued.
  void WaitAndDispatch(std::uint64_t deadlineMs) override;
  [[nodiscard]] bool WindowClosed() const override;
  /// GetMessageW until the quit request; gives its code.
  int RunLoop() override;

  /// Bounds DispatchPending so that a message that keeps coming back (a paint that is never
  /// validated) cannot hold the wait away from its clock.
  static constexpr int kMaxPendingMessages = 1000;

 private:
  void Handle(MSG& message);
  MainWindow& window_;
};

}  // namespace tolvane::win32
