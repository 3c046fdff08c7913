// tolvane-resolver: the bundled resolver service of Tolvane.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "extract/extractor.h"
#include "fetch/fetch.h"
#include "http/answer_page.h"
#include "http/server.h"
#include "limits/rate_limiter.h"
#include "metrics/resolver_metrics.h"
#include "options.h"
#include "redis/redis_client.h"
#include "redis/shared_rate_limiter.h"

namespace {

using tolvane::resolver::Options;

// Each connection is a descriptor, each upstream fetch one or two more: the common soft limit
// of 1024 would end accepting before the connection limit is reached.
void RaiseDescriptorLimit(std::size_t connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return;
  }
  const rlim_t want = static_cast<rlim_t>(connections) * 2 + 512;
  if (limit.rlim_cur >= want) {
    return;
  }
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// SIGTERM and SIGINT are blocked in every thread and taken by one waiting thread, which stops
// the server: the requests in flight finish, then the program exits 0.
class SignalStop {
 public:
  SignalStop() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  ~SignalStop() { Finish(); }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  /// Waits for the waiting thread, waking it first when no signal came.
  void Finish() {
    if (waiter_.joinable()) {
      // The server ended without a signal (it could not serve): wake the waiter.
      if (!signalled_) {
        pthread_kill(waiter_.native_handle(), SIGTERM);
      }
      waiter_.join();
    }
  }

  void Start(tolvane::resolver::ResolverServer& server) {
    waiter_ = std::thread([this, &server] {
      int signal = 0;
      sigwait(&set_, &signal);
      signalled_ = true;
      server.Stop();
    });
  }

 private:
  sigset_t set_{};
  std::thread waiter_;
  std::atomic<bool> signalled_{false};
};

// Pages and answers of megabytes come and go: from glibc's own heaps their memory would stay
// with the process after the peak (the dynamic mmap threshold moves them there once the first
// such block is freed). A fixed threshold keeps every block of 1 MiB or more in a mapping of
// its own, which goes back to the system when it is freed.
void KeepLargeBlocksMapped() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

// The service's parts: the answer bytes, and the browser unless rendering is off. The browser
// obeys the same guard as the fetch.
tolvane::resolver::ServiceSeams Seams(const Options& options) {
  tolvane::resolver::ServiceSeams seams;
  seams.renderer = &tolvane::resolver::RenderAnswer;
  // Pages are parsed in worker processes with limits of their own, so that no page can take
  // the service's memory or time, or crash it.
  seams.extractor = tolvane::resolver::MakeWorkerExtractor(options.parse);
  if (options.service.render != tolvane::resolver::RenderMode::kNever) {
    if (access(options.render.chromium.c_str(), X_OK) != 0) {
      // Without the browser the resolver is what it was before the rendering tier.
      std::fprintf(stderr, "tolvane-resolver: %s is missing: pages are not rendered\n",
                   options.render.chromium.c_str());
      return seams;
    }
    tolvane::resolver::RenderOptions render = options.render;
    render.allowPrivate = options.service.fetch.allowPrivate;
    render.publicForTests = options.service.fetch.publicForTests;
    seams.browser = tolvane::resolver::MakeRenderer(std::move(render));
  }
  return seams;
}

// `tolvane-resolver resolve PAGE...`: each page through the same service as the server's,
// one after the other; the media address on stdout, what went wrong on stderr.
int ResolveCommand(const Options& options) {
  tolvane::resolver::CurlGlobal curl;
  tolvane::resolver::ServiceSeams seams = Seams(options);
  if (!seams.extractor) {
    std::fprintf(stderr, "tolvane-resolver: cannot start %s\n",
                 tolvane::resolver::DefaultParseHelper().c_str());
    return 1;
  }
  tolvane::resolver::ResolveService service(options.service, std::move(seams));
  int code = 0;
  for (const std::string& page : options.pages) {
    const auto address = tolvane::resolver::ParseUrl(page);
    if (!address) {
      std::fprintf(stderr, "tolvane-resolver: %s: not an http or https address\n", page.c_str());
      code = 1;
      continue;
    }
    tolvane::resolver::CacheUse use{};
    const tolvane::resolver::AnswerRef answer = service.Resolve(*address, &use);
    if (answer && answer->outcome.found) {
      std::printf("%s\n", answer->outcome.found->media.href.c_str());
      std::fflush(stdout);
    } else {
      std::fprintf(stderr, "tolvane-resolver: %s: %s\n", page.c_str(),
                   answer ? answer->outcome.message.c_str() : "no answer");
      code = 1;
    }
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto parsed = tolvane::resolver::ParseArguments(arguments);
  if (const auto* error = std::get_if<tolvane::resolver::UsageError>(&parsed)) {
    std::fprintf(stderr, "tolvane-resolver: %s\n%s", error->message.c_str(),
                 tolvane::resolver::UsageText().c_str());
    return 2;
  }
  if (std::holds_alternative<tolvane::resolver::ShowHelp>(parsed)) {
    std::fputs(tolvane::resolver::UsageText().c_str(), stdout);
    return 0;
  }
  if (std::holds_alternative<tolvane::resolver::ShowVersion>(parsed)) {
    std::printf("tolvane-resolver %s\n", TOLVANE_VERSION);
    return 0;
  }
  const Options& options = std::get<Options>(parsed);
  if (options.resolveCommand) {
    return ResolveCommand(options);
  }

  SignalStop signals;
  tolvane::resolver::CurlGlobal curl;
  RaiseDescriptorLimit(options.server.connections);
  KeepLargeBlocksMapped();
  tolvane::resolver::metrics::ResolverMetrics metrics;
  std::unique_ptr<tolvane::resolver::RedisClient> redis;
  const tolvane::resolver::RateRule rule{options.rateLimit, std::chrono::minutes(1)};
  std::unique_ptr<tolvane::resolver::RateLimiter> limiter;
  if (!options.redis.empty()) {
    tolvane::resolver::RedisOptions redisOptions;
    redisOptions.connections = options.service.maxFetches;  // one per worker
    redisOptions.availabilityChanged = [&metrics](bool up) { metrics.redisUp.Set(up ? 1 : 0); };
    std::string error;
    redis = std::make_unique<tolvane::resolver::RedisClient>(
        *tolvane::resolver::ParseRedisAddress(options.redis, &error), std::move(redisOptions));
    limiter = std::make_unique<tolvane::resolver::SharedRateLimiter>(*redis, rule);
  } else {
    limiter = std::make_unique<tolvane::resolver::LocalRateLimiter>(rule);
  }
  tolvane::resolver::ServiceSeams seams = Seams(options);
  seams.redis = redis.get();
  seams.metrics = &metrics;
  if (!seams.extractor) {
    std::fprintf(stderr, "tolvane-resolver: cannot start %s\n",
                 tolvane::resolver::DefaultParseHelper().c_str());
    return 1;
  }
  tolvane::resolver::ResolveService service(options.service, std::move(seams));
  tolvane::resolver::ServerSeams serverSeams;
  serverSeams.limiter = options.rateLimit > 0 ? limiter.get() : nullptr;
  serverSeams.metrics = &metrics;
  tolvane::resolver::ResolverServer server(service, options.server, serverSeams);
  const int port = server.Bind(options.host, options.port);
  if (port < 0) {
    std::fprintf(stderr, "tolvane-resolver: cannot listen on %s:%d\n", options.host.c_str(),
                 options.port);
    return 1;
  }
  const bool v6 = options.host.find(':') != std::string::npos;
  std::printf("tolvane-resolver: listening on %s%s%s:%d\n", v6 ? "[" : "", options.host.c_str(),
              v6 ? "]" : "", port);
  std::fflush(stdout);
  signals.Start(server);
  // Every request in work is bounded by --timeout from its arrival, so this drain covers them.
  server.Run(options.service.timeout + std::chrono::seconds(5));
  signals.Finish();
  return 0;
}
