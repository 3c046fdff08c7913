#include "platform/win32/backend_win32.h"

// ole2.h needs windows.h first.
#include <ole2.h>

#include <string>

#include "platform/win32/settings_win32.h"
#include "platform/win32/window_win32.h"

namespace tolvane::win32 {

NativeBackend::NativeBackend(HINSTANCE instance)
    : instance_(instance), ole_(SUCCEEDED(OleInitialize(nullptr))) {
  const std::wstring folder = ProgramFolder();
  if (!folder.empty()) {
    SetCurrentDirectoryW(folder.c_str());
  }
}

NativeBackend::~NativeBackend() {
  if (ole_) {
    OleUninitialize();
  }
}

std::unique_ptr<BackendWindow> NativeBackend::LoadMainWindow(WindowEvents& events) {
  auto window = std::make_unique<MainWindow>(instance_, events);
  if (!window->Create()) {
    return nullptr;
  }
  return window;
}

}  // namespace tolvane::win32
