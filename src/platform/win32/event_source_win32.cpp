#include "platform/win32/event_source_win32.h"

#include <algorithm>

#include "app/program.h"
#include "platform/win32/fatal_error_win32.h"

namespace tolvane::win32 {

void HandleMessage(MainWindow& window, MSG& message) {
  if (!window.PreTranslate(message)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

int RunEventLoop(MainWindow& window) {
  MSG message;
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      return static_cast<int>(message.wParam);
    }
    if (got == -1) {
      FatalError(MessageWindowNotLoaded());
    }
    HandleMessage(window, message);
  }
}

std::uint64_t NativeEventSource::NowMs() {
  return GetTickCount64();
}

bool NativeEventSource::DispatchPending() {
  bool any = false;
  MSG message;
  while (!window_.Closed() && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
    if (message.message == WM_QUIT) {
      // The quit request stays for the event loop.
      PostQuitMessage(static_cast<int>(message.wParam));
      return any;
    }
    any = true;
    HandleMessage(window_, message);
  }
  return any;
}

void NativeEventSource::DispatchEvents(std::uint64_t deadlineMs) {
  if (DispatchPending() || window_.Closed()) {
    return;
  }
  const std::uint64_t now = NowMs();
  if (now >= deadlineMs) {
    return;
  }
  const auto wait = static_cast<DWORD>(std::min<std::uint64_t>(deadlineMs - now, 0x7FFFFFFF));
  // Sleeps until input of any kind (messages, paints, timer ticks) arrives or the deadline.
  MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  DispatchPending();
}

}  // namespace tolvane::win32
