// The Windows backend as Program sees it: the USER/GDI window, the WinINet page fetch, the
// bundled resolver's process and the Windows clipboard, with OLE initialised for the browser
// control while it lives.
#pragma once

#include <windows.h>

#include <memory>

#include "app/backend.h"
#include "platform/win32/clipboard_win32.h"
#include "platform/win32/fetch_wininet.h"
#include "platform/win32/resolver_process_win32.h"

namespace tolvane::win32 {

class NativeBackend final : public Backend {
 public:
  /// Initialises OLE (uninitialised again by the destructor) and makes the folder that holds
  /// the exe the current directory.
  explicit NativeBackend(HINSTANCE instance);
  ~NativeBackend() override;
  NativeBackend(const NativeBackend&) = delete;
  NativeBackend& operator=(const NativeBackend&) = delete;

  /// A MainWindow (window_win32.h) with its controls; null when one of them cannot be created.
  std::unique_ptr<BackendWindow> LoadMainWindow(WindowEvents& events) override;
  PageFetcher& Fetcher() override { return fetcher_; }
  BundledResolver& Resolver() override { return resolver_; }
  Clipboard& SystemClipboard() override { return clipboard_; }

 private:
  HINSTANCE instance_;
  bool ole_;
  NativePageFetcher fetcher_;
  NativeResolverProcess resolver_;
  NativeClipboard clipboard_;
};

}  // namespace tolvane::win32
