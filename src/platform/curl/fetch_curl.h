// FetchPage over libcurl: one HTTP/1.0 GET from the origin, redirects followed within http and
// https, the proxy from the environment (http_proxy, https_proxy, no_proxy).
#pragma once

#include <chrono>
#include <cstddef>

#include "runtime/services.h"

namespace tolvane {

/// Bounds that keep a stalled or misbehaving server from freezing the window for good or
/// exhausting memory. A transfer that hits one gives the bytes received until then.
struct FetchLimits {
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::milliseconds transferTimeout{60000};
  std::size_t maxBodyBytes = std::size_t{64} << 20;
  long maxRedirects = 10;
};

/// The user agent every fetch identifies itself with.
inline constexpr const char* kFetchUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";

class CurlPageFetcher final : public PageFetcher {
 public:
  explicit CurlPageFetcher(FetchLimits limits = {});
  ~CurlPageFetcher() override;
  CurlPageFetcher(const CurlPageFetcher&) = delete;
  CurlPageFetcher& operator=(const CurlPageFetcher&) = delete;

  /// The body whatever the HTTP status; empty for an empty or malformed address, an address
  /// part over its limit (runtime/request_target.h), a scheme other than http and https, or a
  /// failure before the body began. The fragment is never sent; bytes a request target cannot
  /// carry go out percent-encoded.
  ByteBuffer FetchPage(const ByteText& address) override;

 private:
  FetchLimits limits_;
  bool globalInit_ = false;
};

}  // namespace tolvane
