// The resolver's metrics, registered once; the server and the service hold a reference and
// count on it. Label values come from fixed sets (routes, statuses, levels).
#pragma once

#include <array>
#include <atomic>
#include <string_view>

#include "metrics/registry.h"

namespace tolvane::resolver::metrics {

enum class CacheLevel { kMemory, kRedis };
enum class WaitScope { kInstance, kCluster };
/// What one media check request found: media, a response that is none (HTML, an image), an
/// error status, the address refused by the guard, out of time, or another failure.
enum class CheckResult { kMedia, kNotMedia, kStatus, kRefused, kTimeout, kFailed };

class ResolverMetrics {
 private:
  Registry registry_;  // first: every member below is registered in it
  Family<Counter>& requests_;
  Family<Counter>& hits_;
  Counter& misses_;
  Family<Counter>& sharedWaits_;
  Counter& rateLimited_;
  Family<Counter>& checkResults_;

 public:
  /// `instance`: the value of the `instance` label on every series; empty: no such label.
  explicit ResolverMetrics(std::string_view instance = {});

  /// One answered request; `route` one of the server's routes ("/resolve", "/api/resolve",
  /// "/healthz", "/metrics", "/pl.png"; anything else counts as "other"). After the first
  /// request of a route and status this is one atomic load and one atomic add.
  void CountRequest(std::string_view route, int status) noexcept;
  void CountHit(CacheLevel level) noexcept;
  void CountMiss() noexcept;
  /// A request answered by work another request did: in this instance, or in another one
  /// (waited for through Redis).
  void CountSharedWait(WaitScope scope) noexcept;
  void CountRateLimited() noexcept;
  void CountMediaCheck(CheckResult result) noexcept;

  Histogram& fetchSeconds;       ///< one upstream fetch of a page (redirects and body included)
  Histogram& renderSeconds;      ///< one page rendered in a browser
  Histogram& mediaCheckSeconds;  ///< one media check request of a candidate
  Gauge& inFlight;               ///< resolutions at work upstream now
  Gauge& queued;                 ///< resolutions waiting for a worker
  Gauge& redisUp;                ///< 1 while Redis answers, 0 while not, absent without Redis

  [[nodiscard]] std::string Render() const { return registry_.Render(); }
  Registry& Metrics() { return registry_; }

 private:
  static constexpr std::size_t kRoutes = 6;
  static constexpr int kFirstStatus = 100;
  static constexpr int kStatuses = 500;  // 100 to 599
  std::array<std::array<std::atomic<Counter*>, kStatuses>, kRoutes> requestSeries_{};
  Counter* hitMemory_;
  Counter* hitRedis_;
  Counter* waitInstance_;
  Counter* waitCluster_;
  std::array<Counter*, 6> checks_{};
};

}  // namespace tolvane::resolver::metrics
