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

  /// The module's fetch; without the module every fetch gives the empty result.
  ByteBuffer FetchPage(const ByteText& address) override;

 private:
  const TolvaneFetchApi* api_ = nullptr;
  PageFetcher* fetcher_ = nullptr;
  bool tried_ = false;
};

}  // namespace tolvane::gtk
