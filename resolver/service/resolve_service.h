// The resolution of one page address: cache, in-flight sharing, the bound on upstream fetches,
// the fetch, charset decoding, extraction, and one frame level.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/answer_cache.h"
#include "extract/extract.h"
#include "extract/extractor.h"
#include "fetch/fetch.h"
#include "url/url.h"

namespace tolvane::resolver {

struct ServiceOptions {
  FetchOptions fetch;
  std::chrono::milliseconds timeout{30000};  ///< for the whole resolution of one page
  std::chrono::milliseconds cacheTtl{300000};
  std::size_t cacheEntries = 1024;
  std::size_t maxFetches = 32;  ///< resolutions fetching upstream at once; more wait
  std::size_t maxFrames = 3;    ///< frames followed when the page itself shows no media
};

/// The result of resolving one page, as the HTTP answers carry it.
struct Outcome {
  int status = 200;     ///< 200, 400, 403, 414, 422, 502 or 504
  std::string error;    ///< a short code for the JSON answer ("no-media", ...)
  std::string message;  ///< one sentence in plain words
  std::optional<Found> found;
};

enum class CacheUse { kMiss, kHit, kShared };
const char* CacheUseName(CacheUse use);

/// An Outcome for a failure.
Outcome Failed(int status, std::string error, std::string message);

class ResolveService {
 public:
  /// Without an extractor the page is parsed in this process.
  explicit ResolveService(ServiceOptions options, std::unique_ptr<Extractor> extractor = nullptr);
  ResolveService(const ResolveService&) = delete;
  ResolveService& operator=(const ResolveService&) = delete;

  /// Resolves `page`. Found answers and "no media" answers are cached by the page's address
  /// without fragment; concurrent calls for one address share one upstream resolution.
  Outcome Resolve(const Url& page, CacheUse* use);

  /// The cached answer for `page`, without waiting or fetching; nothing when there is none.
  std::optional<Outcome> Cached(const Url& page);

  /// Upstream resolutions begun so far (one per uncached, unshared page).
  std::size_t Resolutions() const;

 private:
  struct Flight {
    bool done = false;
    Outcome outcome;
  };

  Outcome ResolveUpstream(const Url& page);
  Outcome Examine(const FetchResult& fetched, std::chrono::steady_clock::time_point deadline);

  const ServiceOptions options_;
  std::unique_ptr<Extractor> extractor_;
  AnswerCache<Outcome> cache_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::size_t running_ = 0;
  std::size_t resolutions_ = 0;
};

}  // namespace tolvane::resolver
