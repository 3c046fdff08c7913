// The Chromium renderer: a browser pool on the housekeeping thread it is given (or one of its
// own), with pages that reach the network only through guarded proxies.
#include <algorithm>
#include <thread>

#include "render/browser_pool.h"
#include "render/render.h"

namespace tolvane::resolver {
namespace {

// Adapts the browser pool to the Renderer interface. It turns the options into pool settings, caps
// each deadline and turns exceptions into failed results.
class ChromiumRenderer final : public Renderer {
 public:
  // The initialisers run in member order: options_ takes the argument first, and the later ones
  // read options_, not the moved-from parameter. A Housekeeping is made only when the caller
  // brings none.
  explicit ChromiumRenderer(RenderOptions options)
      : options_(std::move(options)),
        ownHousekeeping_(options_.housekeeping == nullptr ? std::make_unique<Housekeeping>()
                                                          : nullptr),
        pool_(Settings(options_),
              options_.housekeeping != nullptr ? *options_.housekeeping : *ownHousekeeping_) {}

  RenderResult Render(const Url& page, render::Clock::time_point deadline) override {
    try {
      // The earlier limit wins: with the default 8000 ms and a deadline 20 s away, the pool gets 8
      // s; with one 3 s away, it gets 3 s.
      return pool_.Render(page, std::min(deadline, render::Clock::now() + options_.renderTimeout));
    } catch (const std::exception& error) {
      RenderResult failed;
      failed.outcome = RenderOutcome::kBrowserFailed;
      failed.message = std::string("the render failed: ") + error.what();
      return failed;
    } catch (...) {
      RenderResult failed;
      failed.outcome = RenderOutcome::kBrowserFailed;
      failed.message = "the render failed";
      return failed;
    }
  }

  [[nodiscard]] std::optional<pid_t> BrowserPid() const override { return pool_.BrowserPid(); }

 private:
  render::PoolSettings Settings(const RenderOptions& options) {
    render::PoolSettings settings;
    settings.chromium = options.chromium;
    // hardware_concurrency may return 0 when the count is unknown, and one core halves to 0, so
    // the floor of 1 keeps a slot. Eight cores give 4.
    settings.slots = options.maxRenders != 0
                         ? options.maxRenders
                         : std::max(1U, std::thread::hardware_concurrency() / 2);
    settings.queueLength = options.queueLength;
    settings.idleClose = options.idleClose;
    settings.maxRenderMemory = options.maxMemoryPerRender;
    settings.maxBrowserMemory = options.maxBrowserMemory;
    // This may point into the object itself, so guarded_ must be constructed before pool_ and
    // outlive it.
    settings.session.policy = options.policy != nullptr ? options.policy : &guarded_;
    settings.session.caps.maxRequests = options.maxRequestsPerRender;
    settings.session.caps.maxBytes = options.maxBytesPerRender;
    settings.session.caps.maxBytesPerConnection = options.maxBytesPerResponse;
    settings.session.traffic = options.traffic;
    return settings;
  }

  RenderOptions options_;
  const AddressPolicy guarded_;  // when the options bring no rule
  std::unique_ptr<Housekeeping> ownHousekeeping_;
  // Declared last so that it is destroyed first, while the housekeeping and policy it refers to
  // still exist.
  render::BrowserPool pool_;
};

}  // namespace

std::unique_ptr<Renderer> MakeRenderer(RenderOptions options) {
  return std::make_unique<ChromiumRenderer>(std::move(options));
}

const char* RenderOutcomeName(RenderOutcome outcome) {
  switch (outcome) {
    case RenderOutcome::kFound:
      return "found";
    case RenderOutcome::kNone:
      return "none";
    case RenderOutcome::kTimeout:
      return "timeout";
    case RenderOutcome::kBrowserFailed:
      return "browser-failed";
    case RenderOutcome::kBusy:
      return "busy";
  }
  // Reached only by a value outside the enumerators.
  return "browser-failed";
}

}  // namespace tolvane::resolver
