// The page fetch, opened from libtolvane-fetch.so at the first fetch.
#pragma once

#include "runtime/services.h"

struct TolvaneFetchApi;

namespace tolvane::gtk {

class LazyPageFetcher final : public PageFetcher {
 public:
  LazyPageFetcher() = default;
  ~LazyPageFetcher() override;
  LazyPageFetcher(const LazyPageFetcher&) = delete;
  LazyPageFetcher& operator=(const LazyPageFetcher&) = delete;

  /// The module's fetch; without the module every fetch gives an empty kTransfer result.
  FetchResult Fetch(const ByteText& address, std::stop_token stop) override;

 private:
  const TolvaneFetchApi* api_ = nullptr;
  PageFetcher* fetcher_ = nullptr;
  bool tried_ = false;  // opened on the thread of the first fetch; fetches come one at a time
};

}  // namespace tolvane::gtk
