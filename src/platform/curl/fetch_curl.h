// FetchPage over libcurl: one HTTP/1.0 GET from the origin, redirects followed within http and
// https, the proxy from the environment (http_proxy, https_proxy, no_proxy).
#pragma once

#include "runtime/services.h"

namespace tolvane::gtk {

class NativePageFetcher final : public PageFetcher {
 public:
  explicit NativePageFetcher(FetchLimits limits = {});
  ~NativePageFetcher() override;
  NativePageFetcher(const NativePageFetcher&) = delete;
  NativePageFetcher& operator=(const NativePageFetcher&) = delete;

  /// The body whatever the HTTP status, with the status and how the transfer ended; kBadAddress
  /// for an empty or malformed address, an address part over its limit
  /// (runtime/request_target.h) or a scheme other than http and https. The fragment is never
  /// sent; bytes a request target cannot carry go out percent-encoded.
  FetchResult Fetch(const ByteText& address, std::stop_token stop) override;

 private:
  FetchLimits limits_;
  bool globalInit_ = false;
};

}  // namespace tolvane::gtk
