/*
 * Registers the resolver's metrics under their Prometheus names and counts events into them. The
 * constructor looks up the series whose label values are known beforehand, so counting into those
 * needs neither a lock nor an allocation. Requests vary by route and status, so CountRequest makes
 * their series on first use and keeps the pointer in requestSeries_ for later calls. The counting
 * methods are noexcept, so a failure to count does not reach the caller as an exception.
 */
#include "metrics/resolver_metrics.h"

#include <string>

namespace tolvane::resolver::metrics {
// Members are initialised in the order the class declares them, not the order written here, so
// registry_ has to be declared ahead of the families, and a family ahead of the pointers taken
// from it. Series made here show up as 0 until something is counted.
ResolverMetrics::ResolverMetrics(std::string_view instance)
    : requests_(registry_.AddCounter("tolvane_resolver_requests_total",
                                     "Requests answered, by route and status.",
                                     {"route", "status"})),
      hits_(registry_.AddCounter("tolvane_resolver_cache_hits_total",
                                 "Answers found in a cache, by level (memory, redis).", {"level"})),
      misses_(registry_
                  .AddCounter("tolvane_resolver_cache_misses_total",
                              "Requests found in no cache, that were resolved or waited for.")
                  .With({})),
      sharedWaits_(registry_.AddCounter(
          "tolvane_resolver_shared_waits_total",
          "Requests answered by the work of another request: in this instance, or in another "
          "instance of the cluster (through Redis).",
          {"scope"})),
      rateLimited_(registry_
                       .AddCounter("tolvane_resolver_rate_limited_total",
                                   "Requests refused with 429 by the per-client rate limit.")
                       .With({})),
      checkResults_(registry_.AddCounter(
          "tolvane_resolver_media_checks_total",
          "Media check requests of candidates, by what they found (media, not-media, status, "
          "refused, timeout, failed).",
          {"result"})),
      fetchSeconds(registry_
                       .AddHistogram("tolvane_resolver_upstream_fetch_seconds",
                                     "Time to fetch one page upstream, redirects included.", {},
                                     DurationBuckets())
                       .With({})),
      renderSeconds(registry_
                        .AddHistogram("tolvane_resolver_render_seconds",
                                      "Time to render one page in the browser.", {},
                                      DurationBuckets())
                        .With({})),
      mediaCheckSeconds(registry_
                            .AddHistogram("tolvane_resolver_media_check_seconds",
                                          "Time of one media check request of a candidate.", {},
                                          DurationBuckets())
                            .With({})),
      inFlight(registry_.AddGauge("tolvane_resolver_in_flight", "Resolutions at work upstream now.")
                   .With({})),
      queued(registry_.AddGauge("tolvane_resolver_queued", "Resolutions waiting for a worker.")
                 .With({})),
      redisUp(registry_
                  .AddGauge("tolvane_resolver_redis_up",
                            "1 while the shared Redis answers, 0 while it does not.")
                  .With({})),
      hitMemory_(&hits_.With({"memory"})),
      hitRedis_(&hits_.With({"redis"})),
      waitInstance_(&sharedWaits_.With({"instance"})),
      waitCluster_(&sharedWaits_.With({"cluster"})) {
  // CountMediaCheck uses the number of a CheckResult as the index into checks_, so this order has
  // to follow that enum's.
  static constexpr std::array<const char*, 6> kCheckResults = {"media",   "not-media", "status",
                                                               "refused", "timeout",   "failed"};
  for (std::size_t i = 0; i < kCheckResults.size(); ++i) {
    checks_[i] = &checkResults_.With({kCheckResults[i]});
  }
  // An empty instance leaves the label out altogether.
  if (!instance.empty()) {
    registry_.SetConstantLabel("instance", instance);
  }
}

void ResolverMetrics::CountRequest(std::string_view route, int status) noexcept {
  // A route not listed counts as "other", so unknown paths cannot add series without end. "other"
  // has to stay last: its index is the default, kept when the loop, which stops before it, finds
  // no match.
  static constexpr std::array<std::string_view, kRoutes> kNames = {
      "/resolve", "/api/resolve", "/healthz", "/metrics", "/pl.png", "other"};
  std::size_t index = kRoutes - 1;
  for (std::size_t i = 0; i + 1 < kRoutes; ++i) {
    if (kNames[i] == route) {
      index = i;
      break;
    }
  }
  // Also keeps the index below in range: a status under kFirstStatus would turn into a huge
  // size_t.
  if (status < kFirstStatus || status >= kFirstStatus + kStatuses) {
    status = 500;  // no HTTP status: counted as the server's own failure
  }
  auto& slot = requestSeries_[index][static_cast<std::size_t>(status - kFirstStatus)];
  // Pairs with the release store below: a thread that sees the pointer also sees the Counter fully
  // built.
  Counter* counter = slot.load(std::memory_order_acquire);
  if (counter == nullptr) {
    // With allocates and may throw, and an exception leaving a noexcept function would end the
    // process. The slot then stays null, so the next request with this route and status tries
    // again.
    try {
      // With() gives the same series to every caller, so a race here only stores it twice.
      counter = &requests_.With({kNames[index], std::to_string(status)});
      slot.store(counter, std::memory_order_release);
    } catch (...) {
      return;  // no memory for a new series: the request is answered all the same, uncounted
    }
  }
  counter->Inc();
}

void ResolverMetrics::CountMediaCheck(CheckResult result) noexcept {
  checks_[static_cast<std::size_t>(result)]->Inc();
}

void ResolverMetrics::CountHit(CacheLevel level) noexcept {
  (level == CacheLevel::kMemory ? hitMemory_ : hitRedis_)->Inc();
}

void ResolverMetrics::CountMiss() noexcept {
  misses_.Inc();
}

void ResolverMetrics::CountSharedWait(WaitScope scope) noexcept {
  (scope == WaitScope::kInstance ? waitInstance_ : waitCluster_)->Inc();
}

void ResolverMetrics::CountRateLimited() noexcept {
  rateLimited_.Inc();
}

}  // namespace tolvane::resolver::metrics
