// tolvane-resolver: the bundled resolver service of Tolvane.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <optional>

#include "extract/extractor.h"
#include "fetch/fetch.h"
#include "housekeeping/housekeeping.h"
#include "http/answer_page.h"
#include "http/server.h"
#include "limits/rate_limiter.h"
#include "log/log_line.h"
#include "metrics/resolver_metrics.h"
#include "options.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "shared_state.h"

namespace {

using tolvane::resolver::kExitCannotListen;
using tolvane::resolver::kExitFailed;
using tolvane::resolver::kExitStopped;
using tolvane::resolver::kExitUsage;
using tolvane::resolver::LogLine;
using tolvane::resolver::Options;

std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const auto& text : texts) {
    joined += (joined.empty() ? "" : ", ") + text;
  }
  return joined;
}

// SIGTERM and SIGINT stop the server on the housekeeping thread: the requests in flight
// finish, then the program exits 0. The housekeeping thread is the first thread, and every
// thread started after the set has the two blocked, so that only the housekeeping thread takes
// them and no blocking call elsewhere is cut short (Boost.Asio installs its handler without
// SA_RESTART). A signal before Start is kept by the set until then.
class SignalStop {
 public:
  explicit SignalStop(tolvane::resolver::Housekeeping& housekeeping)
      : housekeeping_(housekeeping), set_(housekeeping.Context()) {
    for (const int signal : tolvane::resolver::StopSignals()) {
      set_.add(signal);
    }
    tolvane::resolver::BlockStopSignals();
  }
  ~SignalStop() { Finish(); }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  /// No signal stops the server from here on: the wait is cancelled on the housekeeping
  /// thread, which then blocks the two as every other thread does, and when this returns no
  /// handler runs or will run. Later signals stay pending, ignored, as the program ends.
  void Finish() {
    if (finished_) {
      return;
    }
    finished_ = true;
    std::promise<void> done;
    boost::asio::post(housekeeping_.Context(), [this, &done] {
      set_.cancel();
      tolvane::resolver::BlockStopSignals();
      done.set_value();
    });
    done.get_future().wait();
  }

  /// The signal that stopped the server; 0: none did.
  [[nodiscard]] int Signal() const { return signal_.load(); }

  void Start(tolvane::resolver::ResolverServer& server) {
    boost::asio::post(housekeeping_.Context(), [this, &server] {
      set_.async_wait([this, &server](const boost::system::error_code& error, int signal) {
        if (error) {
          return;  // cancelled by Finish: the server ended on its own
        }
        signal_ = signal;
        server.Stop();
      });
    });
  }

 private:
  tolvane::resolver::Housekeeping& housekeeping_;
  boost::asio::signal_set set_;  // waited on and cancelled on the housekeeping thread
  bool finished_ = false;
  std::atomic<int> signal_{0};
};

// The service's parts: what writes the answer page (seams.formatter), the page parse in worker
// processes, and the page renderer in the browser (seams.pageRenderer) unless rendering is off. The
// browser obeys the same guard as the fetch. Without the parse workers there is no service:
// no extractor, and why in `error`.
tolvane::resolver::ServiceSeams ServiceParts(const Options& options,
                                             const tolvane::resolver::AddressPolicy& policy,
                                             std::string* error) {
  tolvane::resolver::ServiceSeams seams;
  seams.policy = &policy;
  seams.formatter = &tolvane::resolver::FormatAnswer;
  // Pages are parsed in worker processes with limits of their own, so that no page can take
  // the service's memory or time, or crash it.
  seams.extractor = tolvane::resolver::MakeWorkerExtractor(options.parse, error);
  if (!seams.extractor) {
    return seams;
  }
  if (options.service.render != tolvane::resolver::RenderMode::kNever) {
    if (options.render.chromium.empty()) {
      // Windows without Microsoft Edge: the static tier alone, said once.
      LogLine("no browser to render pages with was found (--chromium): pages are not rendered");
      return seams;
    }
    if (std::string cannot; !tolvane::resolver::CanRun(options.render.chromium, &cannot)) {
      // Without the browser the resolver is what it was before the rendering tier.
      LogLine(options.render.chromium + " cannot be run (" + cannot + "): pages are not rendered");
      return seams;
    }
    tolvane::resolver::RenderOptions render = options.render;
    render.policy = &policy;
    seams.pageRenderer = tolvane::resolver::MakeRenderer(std::move(render));
  }
  return seams;
}

// `tolvane-resolver resolve PAGE...`: each page through the same service as the server's,
// one after the other; the media address on stdout, what went wrong on stderr. One page: its
// media address alone, as a script takes it. Several: "PAGE<TAB>MEDIA" a line, or "PAGE<TAB>"
// for a page without one, so that each answer stands beside its page. With --json: each page's
// answer as /api/resolve gives it, one object a line, a failure's {"error", "message"} too.
int ResolveCommand(const Options& options) {
  tolvane::resolver::FetchGlobal fetchGlobal;
  const tolvane::resolver::AddressPolicy policy(options.addresses);
  std::string why;
  tolvane::resolver::ServiceSeams seams = ServiceParts(options, policy, &why);
  if (!seams.extractor) {
    std::fprintf(stderr, "tolvane-resolver: cannot start the parse workers: %s\n", why.c_str());
    return kExitFailed;
  }
  tolvane::resolver::ResolveService service(options.service, std::move(seams));
  const bool several = options.pages.size() > 1;
  int code = 0;
  for (const std::string& page : options.pages) {
    std::string media;
    std::string json;
    const auto address = tolvane::resolver::ParseUrl(page);
    if (!address) {
      std::fprintf(stderr, "tolvane-resolver: %s: not an http or https address\n", page.c_str());
      json = tolvane::resolver::ErrorJson("bad-request",
                                          "The page address is not a valid http or https address.");
    } else {
      tolvane::resolver::CacheUse use{};
      const tolvane::resolver::AnswerRef answer = service.Resolve(*address, &use);
      if (answer) {
        json = answer->outcome.found ? answer->json + tolvane::resolver::AnswerJsonPage(page)
                                     : answer->json;
      }
      if (answer && answer->outcome.found) {
        media = answer->outcome.found->media.href;
      } else {
        std::fprintf(stderr, "tolvane-resolver: %s: %s\n", page.c_str(),
                     answer ? answer->outcome.message.c_str() : "no answer");
      }
    }
    if (media.empty()) {
      code = 1;
    }
    if (options.json) {
      std::printf("%s\n", json.empty()
                              ? tolvane::resolver::ErrorJson("failed", "No answer.").c_str()
                              : json.c_str());
    } else if (several) {
      std::printf("%s\t%s\n", page.c_str(), media.c_str());
    } else if (!media.empty()) {
      std::printf("%s\n", media.c_str());
    }
    std::fflush(stdout);
  }
  return code;
}

// The service on its address until a signal or the idle time ends it.
int Serve(const Options& options) {
  // Before any child is started: the handed sockets are not theirs.
  const std::vector<int> handed = tolvane::resolver::HandedListeners();

  // The first thread: Redis reconnects, lease renewals, the stopping signals.
  tolvane::resolver::Housekeeping housekeeping;
  SignalStop signals(housekeeping);
  tolvane::resolver::FetchGlobal fetchGlobal;
  if (const auto limited = tolvane::resolver::RaiseOpenFilesLimit(options.server.connections)) {
    // Short of the limit the service runs on, and says so once.
    LogLine(*limited);
  }
  // Pages and answers of megabytes come and go: their memory goes back to the system after.
  tolvane::resolver::KeepLargeBlocksMapped();
  tolvane::resolver::metrics::ResolverMetrics metrics;
  std::string why;
  const tolvane::resolver::RateRule rule{options.rateLimit, std::chrono::minutes(1)};
  std::optional<tolvane::resolver::SharedState> shared;
  std::unique_ptr<tolvane::resolver::RateLimiter> limiter;
  if (options.redis) {
    shared = tolvane::resolver::ConnectSharedState(*options.redis, options.service.maxFetches, rule,
                                                   housekeeping, metrics, &why);
    if (!shared) {
      LogLine(why);
      return kExitUsage;
    }
  } else {
    limiter = std::make_unique<tolvane::resolver::LocalRateLimiter>(rule);
  }
  // One rule for everything the service reaches; it learns the service's own names now and
  // its own addresses once they are bound, so that no page leads the service to itself.
  tolvane::resolver::AddressPolicy policy(options.addresses);
  for (const std::string& name : options.server.serverNames) {
    policy.NoteServiceName(name);
  }
  tolvane::resolver::ServiceSeams seams = ServiceParts(options, policy, &why);
  if (shared) {
    seams.shared = std::move(shared->tier);
  }
  seams.metrics = &metrics;
  if (!seams.extractor) {
    LogLine("cannot start the parse workers: " + why);
    return kExitFailed;
  }
  tolvane::resolver::ResolveService service(options.service, std::move(seams));
  tolvane::resolver::ServerSeams serverSeams;
  tolvane::resolver::RateLimiter* const counting = shared ? shared->limiter.get() : limiter.get();
  serverSeams.limiter = options.rateLimit > 0 ? counting : nullptr;
  serverSeams.metrics = &metrics;
  tolvane::resolver::ServerOptions serverOptions = options.server;
  serverOptions.exitAfterIdle = options.exitAfterIdle;
  tolvane::resolver::ResolverServer server(service, serverOptions, serverSeams);
  if (!handed.empty()) {
    if (!server.Adopt(handed, &why)) {
      LogLine("cannot listen on the sockets handed over by systemd: " + why);
      return kExitCannotListen;
    }
    LogLine("serving the sockets handed over by systemd: " + Joined(server.Addresses()));
  } else if (server.Bind(options.host, options.port, &why) < 0) {
    const bool v6 = options.host.find(':') != std::string::npos;
    LogLine("cannot listen on " + (v6 ? "[" + options.host + "]" : options.host) + ":" +
            std::to_string(options.port) + ": " + why);
    return kExitCannotListen;
  }
  const std::vector<std::string> addresses = server.Addresses();
  for (const std::string& address : addresses) {
    policy.NoteServiceEndpoint(address);
  }
  metrics.Metrics().SetConstantLabel(
      "instance", options.instance.empty() ? addresses.front() : options.instance);
  LogLine(stdout, "listening on " + Joined(addresses));
  signals.Start(server);
  // Every request in work is bounded by --timeout from its arrival, so this drain covers them.
  const bool drained = server.Run(options.service.timeout + std::chrono::seconds(5));
  signals.Finish();
  std::string stop = "stopped: ";
  if (server.StoppedIdle()) {
    stop += "no request for " + std::to_string(options.exitAfterIdle.count()) + " s";
  } else if (signals.Signal() != 0) {
    stop += "signal " + tolvane::resolver::SignalName(signals.Signal());
  } else {
    stop += "the server ended";
  }
  if (!drained) {
    stop += "; requests still in work after the drain were cut";
  }
  LogLine(stop);
  return kExitStopped;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto parsed = tolvane::resolver::ParseArguments(arguments);
  if (const auto* error = std::get_if<tolvane::resolver::UsageError>(&parsed)) {
    // One line: the settings file's names its file and line, the command line's points at
    // the help.
    std::fprintf(stderr, "tolvane-resolver: %s%s\n", error->message.c_str(),
                 error->inFile ? "" : "; see tolvane-resolver --help");
    return kExitUsage;
  }
  if (const auto* help = std::get_if<tolvane::resolver::ShowHelp>(&parsed)) {
    std::fputs(
        (help->resolve ? tolvane::resolver::ResolveUsageText() : tolvane::resolver::UsageText())
            .c_str(),
        stdout);
    return kExitStopped;
  }
  if (std::holds_alternative<tolvane::resolver::ShowVersion>(parsed)) {
    std::printf("tolvane-resolver %s\n", TOLVANE_VERSION);
    return kExitStopped;
  }
  const Options& options = std::get<Options>(parsed);
  // What the system refuses while starting (a thread, memory) ends it with its reason, not
  // with std::terminate's.
  try {
    return options.resolveCommand ? ResolveCommand(options) : Serve(options);
  } catch (const std::exception& error) {
    LogLine(std::string("failed: ") + error.what());
    return kExitFailed;
  }
}
