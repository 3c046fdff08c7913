// The Linux backend as Program sees it: the GTK window, the libcurl page fetch (opened from
// its module at the first fetch) and the GTK clipboard.
#pragma once

#include <memory>

#include "app/backend.h"
#include "clipboard_gtk.h"
#include "lazy_fetcher.h"

namespace tolvane::gtk {

class NativeBackend final : public Backend {
 public:
  /// A MainWindow (window_gtk.h); never null once GTK has been initialised.
  std::unique_ptr<BackendWindow> LoadMainWindow(WindowEvents& events) override;
  PageFetcher& Fetcher() override { return fetcher_; }
  Clipboard& SystemClipboard() override { return clipboard_; }

 private:
  LazyPageFetcher fetcher_;
  NativeClipboard clipboard_;
};

}  // namespace tolvane::gtk
