// The page fetch with WinINet.
#pragma once

#include <windows.h>
// wininet.h needs windows.h first.
#include <wininet.h>

#include <chrono>
#include <cstddef>

#include "runtime/services.h"

namespace tolvane::win32 {

/// The limits that keep a stalled or misbehaving server from freezing the window for good or
/// exhausting memory.
struct FetchLimits {
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::milliseconds receiveTimeout{60000};  // each read, and the whole body
  std::size_t maxBodyBytes = std::size_t{64} << 20;
};

inline constexpr const char* kFetchUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";

/// One GET per fetch over one internet root handle, opened on the first fetch and kept until
/// this object goes. HTTP/1.0, "Accept: */*", always from the origin and never cached, the
/// system's preconfigured proxy. Only http and https are fetched; the fragment is never sent;
/// bytes a request target cannot carry are percent-encoded.
class WinInetPageFetcher final : public PageFetcher {
 public:
  explicit WinInetPageFetcher(FetchLimits limits = {}) : limits_(limits) {}
  ~WinInetPageFetcher() override;
  WinInetPageFetcher(const WinInetPageFetcher&) = delete;
  WinInetPageFetcher& operator=(const WinInetPageFetcher&) = delete;

  ByteBuffer FetchPage(const ByteText& address) override;

 private:
  FetchLimits limits_;
  HINTERNET root_ = nullptr;
};

}  // namespace tolvane::win32
