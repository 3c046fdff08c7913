// The Linux backend as Program sees it: the GTK window, the libcurl page fetch (opened from
// its module at the first fetch), the bundled resolver's process and the GTK clipboard.
#pragma once

#include <memory>

#include "app/backend.h"
#include "clipboard_gtk.h"
#include "lazy_fetcher.h"
#include "resolver_process_posix.h"

namespace tolvane::gtk {

class NativeBackend final : public Backend {
 public:
  /// A MainWindow (window_gtk.h); never null once GTK has been initialised.
  std::unique_ptr<BackendWindow> LoadMainWindow(WindowEvents& events) override;
  PageFetcher& Fetcher() override { return fetcher_; }
  BundledResolver& Resolver() override { return resolver_; }
  Clipboard& SystemClipboard() override { return clipboard_; }

 private:
  LazyPageFetcher fetcher_;
  NativeResolverProcess resolver_;
  NativeClipboard clipboard_;
};

}  // namespace tolvane::gtk
