#include "lazy_fetcher.h"

#include "fetch_module.h"
#include "module_loader.h"

namespace tolvane::gtk {

LazyPageFetcher::~LazyPageFetcher() {
  if (fetcher_ != nullptr) {
    api_->destroy(fetcher_);
  }
}

ByteBuffer LazyPageFetcher::FetchPage(const ByteText& address) {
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
  return fetcher_ != nullptr ? fetcher_->FetchPage(address) : ByteBuffer{};
}

}  // namespace tolvane::gtk
