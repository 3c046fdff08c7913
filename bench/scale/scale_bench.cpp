// What the shared state's local pieces cost on the hot path: a counter, a histogram, the
// rendering of /metrics, the in-memory rate limit and the client address rule.
#include <benchmark/benchmark.h>

#include <string>

#include "limits/client_address.h"
#include "limits/rate_limiter.h"
#include "metrics/resolver_metrics.h"

namespace {

using namespace tolvane::resolver;

void CounterInc(benchmark::State& state) {
  // Static, so the four threads of the second run all count on one object and the figure includes
  // their contention.
  static metrics::ResolverMetrics metrics;
  for (auto _ : state) {
    metrics.CountHit(metrics::CacheLevel::kMemory);
  }
}
BENCHMARK(CounterInc)->Threads(1)->Threads(4);

void HistogramObserve(benchmark::State& state) {
  static metrics::ResolverMetrics metrics;
  double value = 0.001;
  for (auto _ : state) {
    metrics.fetchSeconds.Observe(value);
    // Grows by 1.7 until it has passed 50 and then starts over, so the observations run through 22
    // values from 0.001 to about 69 instead of repeating a single one.
    value = value > 50 ? 0.001 : value * 1.7;
  }
}
BENCHMARK(HistogramObserve)->Threads(1)->Threads(4);

void CountRequest(benchmark::State& state) {
  static metrics::ResolverMetrics metrics;
  for (auto _ : state) {
    metrics.CountRequest("/resolve", 200);
  }
}
BENCHMARK(CountRequest)->Threads(1)->Threads(4);

void RenderMetrics(benchmark::State& state) {
  metrics::ResolverMetrics metrics;
  // Records 4 routes with 8 statuses each, so the rendered text has 32 route and status pairs to
  // show.
  for (const char* route : {"/resolve", "/api/resolve", "/healthz", "/metrics"}) {
    for (int status : {200, 400, 403, 422, 429, 502, 503, 504}) {
      metrics.CountRequest(route, status);
    }
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(metrics.Render());
  }
}
BENCHMARK(RenderMetrics);

void LocalRateLimit(benchmark::State& state) {
  LocalRateLimiter limiter(RateRule{60, std::chrono::minutes(1)});
  std::size_t n = 0;
  std::vector<std::string> clients;
  for (int i = 0; i < 10000; ++i) {
    clients.push_back("198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.Admit(clients[n++ % clients.size()]));
  }
}
BENCHMARK(LocalRateLimit);

void ClientAddressBehindProxies(benchmark::State& state) {
  TrustedProxies trusted;
  trusted.Add("127.0.0.1");
  trusted.Add("10.0.0.0/8");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ClientAddress("127.0.0.1", "1.2.3.4, 198.51.100.7, 10.2.3.4", trusted));
  }
}
BENCHMARK(ClientAddressBehindProxies);

}  // namespace

BENCHMARK_MAIN();
