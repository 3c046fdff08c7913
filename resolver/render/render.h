// The rendering tier: pages whose player is built by JavaScript, loaded in headless Chromium
// whose every connection goes through a guarded proxy of the resolver's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "address/address_policy.h"
#include "extract/extract.h"
#include "housekeeping/housekeeping.h"
#include "url/url.h"

namespace tolvane::resolver {

enum class RenderOutcome {
  kFound,          ///< `found` holds the media address (form "rendered")
  kNone,           ///< the page settled and plays nothing
  kTimeout,        ///< the page never finished loading by the deadline
  kBrowserFailed,  ///< the browser (or the page's own renderer process) failed or ended
  kBusy,           ///< every render slot and queue place is taken
};

struct RenderResult {
  RenderOutcome outcome = RenderOutcome::kNone;
  std::optional<Found> found;
  std::string message;  ///< for anything but kFound: what happened, in plain words
};

/// A result that is no answer: `outcome` (anything but kFound) with what happened, in words.
inline RenderResult RenderFailure(RenderOutcome outcome, std::string message) {
  RenderResult result;
  result.outcome = outcome;
  result.message = std::move(message);
  return result;
}

/// One connection attempt seen by a render proxy (diagnostics and tests).
struct RenderTraffic {
  bool browserWide = false;  ///< on the browser's own proxy, outside every render
  std::string request;       ///< "CONNECT host:port" or "GET http://..."
  bool forwarded = false;
};

/// The browser this system renders with by default; empty where the build has none.
std::string DefaultBrowser();

struct RenderOptions {
  std::string chromium = DefaultBrowser();
  /// Renders at once; 0 means half the cores, at least 1.
  unsigned maxRenders = 0;
  /// Renders that may wait for a slot; one more is refused as busy.
  std::size_t queueLength = 16;
  std::chrono::milliseconds renderTimeout{8000};
  /// The browser closes after this long without a render, and starts again at the next.
  std::chrono::milliseconds idleClose{60000};
  /// What the browser may reach: the service's one rule. Must outlive the renderer; none: the
  /// guarded default.
  const AddressPolicy* policy = nullptr;
  std::size_t maxRequestsPerRender = 256;
  std::size_t maxBytesPerRender = 64 * 1024 * 1024;
  std::size_t maxBytesPerResponse = 16 * 1024 * 1024;
  /// The resident size one page's renderer process may reach; past it the process is ended
  /// and its render fails. 0: no bound.
  std::size_t maxMemoryPerRender = std::size_t{1} << 30;
  /// The resident size of the browser's processes together; past it the browser is retired
  /// (every render in it fails) and the next render starts another. 0: no bound.
  std::size_t maxBrowserMemory = std::size_t{4} << 30;
  /// The periodic work (idle close, spare page, memory watch) runs here; must outlive the
  /// renderer. None: the renderer runs a housekeeping thread of its own.
  Housekeeping* housekeeping = nullptr;
  /// Called on a proxy thread for every connection attempt; must not block.
  std::function<void(const RenderTraffic&)> traffic;
};

class Renderer {
 public:
  virtual ~Renderer() = default;
  /// Loads `page` (http or https only) in a fresh browser context and answers with what its
  /// main player plays. Thread-safe; ends by `deadline` or the render time-out, whichever
  /// comes first. Never throws.
  virtual RenderResult Render(const Url& page, std::chrono::steady_clock::time_point deadline) = 0;
  /// The browser's process id while one runs (diagnostics and tests).
  [[nodiscard]] virtual std::optional<pid_t> BrowserPid() const = 0;
};

/// The Chromium renderer. The browser starts at the first render, not here.
std::unique_ptr<Renderer> MakeRenderer(RenderOptions options);

/// The outcome's name ("found", "none", "timeout", "browser-failed", "busy"), for logs.
const char* RenderOutcomeName(RenderOutcome outcome);

}  // namespace tolvane::resolver
