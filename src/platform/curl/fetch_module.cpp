// libtolvane-fetch.so: NativePageFetcher behind a C entry point.
#include "fetch_module.h"
#include "fetch_curl.h"

namespace {

tolvane::PageFetcher* Create() {
  return new tolvane::gtk::NativePageFetcher();
}

// Deletes inside the module that allocated the object, through PageFetcher's virtual destructor,
// so libcurl's global cleanup runs too if it was initialised.
void Destroy(tolvane::PageFetcher* fetcher) {
  delete fetcher;
}

const TolvaneFetchApi kApi = {TOLVANE_FETCH_API_VERSION, &Create, &Destroy};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TolvaneFetchApi* tolvane_fetch_api(void) {
  return &kApi;
}
