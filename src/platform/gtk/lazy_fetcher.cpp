/*
 * Opens the fetch module at the first fetch and hands that fetch and later ones to the fetcher it
 * creates.
 */
#include "lazy_fetcher.h"

#include "fetch_module.h"
#include "module_loader.h"

#include <utility>

namespace tolvane::gtk {

LazyPageFetcher::~LazyPageFetcher() {
  // The module created the object, so the module destroys it; a non-null fetcher_ implies that
  // api_ is set.
  if (fetcher_ != nullptr) {
    api_->destroy(fetcher_);
  }
}

FetchResult LazyPageFetcher::Fetch(const ByteText& address, std::stop_token stop) {
  if (!tried_) {
    tried_ = true;
    auto entry = reinterpret_cast<TolvaneFetchApiFn>(
        OpenModuleEntry("libtolvane-fetch.so", "tolvane_fetch_api"));
    const TolvaneFetchApi* api = entry != nullptr ? entry() : nullptr;
    if (api != nullptr && api->version == TOLVANE_FETCH_API_VERSION) {
      api_ = api;
      fetcher_ = api_->create();
    }
  }
  if (fetcher_ == nullptr) {
    return {{}, 0, FetchError::kTransfer};
  }
  return fetcher_->Fetch(address, std::move(stop));
}

}  // namespace tolvane::gtk
