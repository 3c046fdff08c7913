// The seam between the service and the upstream fetch: one page address in, its response out,
// by a deadline. The service holds a PageSource and never calls the HTTP client itself, so that
// sharing, bounds and caching can be tested in-process against a source that waits on a latch.
#pragma once

#include <chrono>
#include <memory>

#include "fetch/fetch.h"
#include "url/url.h"

namespace tolvane::resolver {

class PageSource {
 public:
  virtual ~PageSource() = default;

  /// Fetches `address` (redirects followed, every connection guarded) by `deadline`. Safe to
  /// call from several threads at once. Never throws.
  virtual FetchResult Fetch(const Url& address, std::chrono::steady_clock::time_point deadline) = 0;

  /// Asks `candidate` for its first bytes (see CheckMedia in fetch.h) as `request` says, by
  /// `deadline`. Safe to call from several threads at once. Never throws.
  virtual MediaCheck CheckMedia(const Url& candidate, const MediaCheckRequest& request,
                                std::chrono::steady_clock::time_point deadline) = 0;

  /// The options the fetch runs with (the page cap counts for the service too).
  [[nodiscard]] virtual const FetchOptions& Options() const = 0;
};

/// The guarded fetch of fetch.h with `options`; `policy` must outlive the source.
std::unique_ptr<PageSource> MakeFetchPageSource(FetchOptions options, const AddressPolicy& policy);

}  // namespace tolvane::resolver
