// The page fetch with WinINet.
#pragma once

#include <windows.h>
// wininet.h needs windows.h first.
#include <wininet.h>

#include "runtime/services.h"

namespace tolvane::win32 {

/// One GET per fetch over one internet root handle, opened on the first fetch and kept until
/// this object goes. HTTP/1.0, "Accept: */*", always from the origin and never cached, the
/// system's preconfigured proxy. Only http and https are fetched; the fragment is never sent;
/// bytes a request target cannot carry are percent-encoded.
class NativePageFetcher final : public PageFetcher {
 public:
  explicit NativePageFetcher(FetchLimits limits = {}) : limits_(limits) {}
  ~NativePageFetcher() override;
  NativePageFetcher(const NativePageFetcher&) = delete;
  NativePageFetcher& operator=(const NativePageFetcher&) = delete;

  ByteBuffer FetchPage(const ByteText& address) override;

 private:
  FetchLimits limits_;
  HINTERNET root_ = nullptr;
};

}  // namespace tolvane::win32
