// The page fetch with WinINet.
#pragma once

#include <windows.h>
// wininet.h needs windows.h first.
#include <wininet.h>

#include <memory>
#include <optional>
#include <string>

#include "runtime/services.h"

namespace tolvane::win32 {

/// What a fetch hands WinINet for an address: the parts InternetConnectA takes and the object
/// HttpOpenRequestA takes, the request target percent-encoded (plain ASCII, whatever bytes the
/// address held) and without its fragment, "/" for none.
struct WinInetTarget {
  std::string host;
  INTERNET_PORT port = 0;
  std::string user;
  std::string password;
  std::string object;
  bool https = false;
};

/// The target for `address`; nothing for an address the fetch refuses as kBadAddress (empty,
/// malformed, a part over its limit, a scheme other than http and https).
std::optional<WinInetTarget> WinInetTargetOf(const ByteText& address);

/// One GET per fetch over one internet root handle, opened on the first fetch and kept until
/// this object goes. HTTP/1.0, "Accept: */*", always from the origin and never cached, the
/// system's preconfigured proxy, redirects followed as WinINet follows them. Only http and
/// https are fetched; the fragment is never sent; bytes a request target cannot carry are
/// percent-encoded.
class NativePageFetcher final : public PageFetcher {
 public:
  explicit NativePageFetcher(FetchLimits limits = {}) : limits_(limits) {}

  /// The body whatever the HTTP status, with the status of the last response and how the
  /// transfer ended; kBadAddress for an empty or malformed address, an address part over its
  /// limit (runtime/request_target.h) or a scheme other than http and https. The transfer
  /// runs on a thread of its own; at the whole-transfer bound (kTimeout) or a stop request
  /// (kCancelled) the fetch returns at once with what came so far and closes the transfer's
  /// handles, which ends it.
  FetchResult Fetch(const ByteText& address, std::stop_token stop) override;

 private:
  FetchLimits limits_;
  // Shared with the transfers' threads, which may outlive a fetch that stopped waiting.
  std::shared_ptr<void> root_;
};

}  // namespace tolvane::win32
