// The page fetch with WinINet.
#pragma once

#include <windows.h>
// wininet.h needs windows.h first.
#include <wininet.h>

#include <memory>

#include "runtime/services.h"

namespace tolvane::win32 {

/// One GET per fetch over one internet root handle, opened on the first fetch and kept until
/// this object goes. HTTP/1.0, "Accept: */*", always from the origin and never cached, the
/// system's preconfigured proxy. Only http and https are fetched; the fragment is never sent;
/// bytes a request target cannot carry are percent-encoded.
class NativePageFetcher final : public PageFetcher {
 public:
  explicit NativePageFetcher(FetchLimits limits = {}) : limits_(limits) {}
  ByteBuffer FetchPage(const ByteText& address) override;

  /// Closes a WinINet handle.
  struct InternetCloser {
    void operator()(void* handle) const;
  };
  using InternetHandle = std::unique_ptr<void, InternetCloser>;

 private:
  FetchLimits limits_;
  InternetHandle root_;
};

}  // namespace tolvane::win32
