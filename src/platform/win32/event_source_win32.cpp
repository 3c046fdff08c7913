/*
 * Pumps the UI thread's message queue in two ways: RunLoop blocks until the quit request, while
 * WaitAndDispatch sleeps up to a deadline and lets DispatchPending handle what is queued. Both
 * pass messages to Handle, where the window's PreTranslate comes first and a message it takes is
 * not dispatched.
 */
#include "platform/win32/event_source_win32.h"

#include <algorithm>

#include "app/program.h"
#include "platform/win32/window_win32.h"

namespace tolvane::win32 {

void NativeEventSource::Handle(MSG& message) {
  if (!window_.PreTranslate(message)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

std::uint64_t NativeEventSource::NowMs() {
  return GetTickCount64();
}

bool NativeEventSource::WindowClosed() const {
  return window_.Closed();
}

bool NativeEventSource::DispatchPending() {
  bool any = false;
  MSG message;
  for (int n = 0; n < kMaxPendingMessages && !window_.Closed() &&
                  PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != 0;
       ++n) {
    if (message.message == WM_QUIT) {
      // The quit request stays for the event loop.
      PostQuitMessage(static_cast<int>(message.wParam));
      // Going on would peek the same quit request again and again.
      break;
    }
    any = true;
    Handle(message);
  }
  return any;
}

void NativeEventSource::WaitAndDispatch(std::uint64_t deadlineMs) {
  if (window_.Closed()) {
    return;
  }
  const std::uint64_t now = NowMs();
  if (now < deadlineMs) {
    // The cap keeps a far deadline from being truncated to 32 bits or becoming INFINITE.
    const auto wait = static_cast<DWORD>(std::min<std::uint64_t>(deadlineMs - now, 0x7FFFFFFF));
    // MWMO_INPUTAVAILABLE also wakes for input already seen but still queued.
    MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  DispatchPending();
}

int NativeEventSource::RunLoop() {
  MSG message;
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      return static_cast<int>(message.wParam);
    }
    if (got == -1) {
      ReportFatalError(MessageWindowNotLoaded());
    }
    Handle(message);
  }
}

}  // namespace tolvane::win32
