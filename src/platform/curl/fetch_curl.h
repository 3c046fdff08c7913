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

  /// The body whatever the HTTP status; empty for an empty or malformed address, an address
  /// part over its limit (runtime/request_target.h), a scheme other than http and https, or a
  /// failure before the body began. The fragment is never sent; bytes a request target cannot
  /// carry go out percent-encoded.
  ByteBuffer FetchPage(const ByteText& address) override;

 private:
  FetchLimits limits_;
  bool globalInit_ = false;
};

}  // namespace tolvane::gtk
