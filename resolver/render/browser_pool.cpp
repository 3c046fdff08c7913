/*
 * Runs each page render inside a limited number of slots on one shared Chromium process. A render
 * takes a slot, gets the live browser or starts one, uses the prepared page or opens its own, then
 * hands the page back for disposal and frees the slot. Housekeeping tasks close an idle browser,
 * dispose of used pages, prepare the next one and watch memory. mutex_ guards the shared state and
 * is let go around slow work, so code that takes it again must check afresh what it knew. Where
 * both locks are needed, startMutex_ is taken before mutex_.
 */
#include "render/browser_pool.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "log/log_line.h"
#include "render/browser_process.h"

namespace tolvane::resolver::render {
namespace {

using nlohmann::json;

// Upper bound on the wait for a new browser's first answer; a render deadline that comes sooner
// wins.
constexpr auto kStartTime = std::chrono::seconds(20);
constexpr auto kSpareTime = std::chrono::seconds(10);
constexpr auto kIdleCheckAtMost = std::chrono::milliseconds(1000);

// Whole mebibytes, rounded down: 1572864 bytes (1.5 MiB) reads "1 MiB". For log lines only.
std::string MiB(std::size_t bytes) {
  return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

}  // namespace

std::vector<std::string> BrowserFlags(int proxyPort) {
  std::vector<std::string> flags = {
      "--headless",
      "--remote-debugging-pipe",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--disable-breakpad",
      "--disable-crash-reporter",
      "--no-pings",
      "--metrics-recording-only",
      "--safebrowsing-disable-auto-update",
      "--disable-field-trial-config",
      "--no-service-autorun",
      "--password-store=basic",
      "--disable-features=SafeBrowsing,Translate,OptimizationHints,"
      "OptimizationGuideModelDownloading,"
      "OptimizationHintsFetching,MediaRouter,DialMediaRouteProvider,GlobalMediaControls,"
      "CertificateTransparencyComponentUpdater,AutofillServerCommunication,"
      "InterestFeedContentSuggestions,NetworkTimeServiceQuerying,HttpsUpgrades,"
      "HttpsFirstBalancedModeAutoEnable,PrivacySandboxSettings4,AcceptCHFrame,"
      "SpareRendererForSitePerProcess,LensOverlay",
      // Components asked for "on demand" are fetched even with --disable-component-update;
      // their update service is pointed at an address no connection is made to.
      "--component-updater=url-source=http://0.0.0.0:9/",
      "--disable-component-extensions-with-background-pages",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--mute-audio",
      "--autoplay-policy=no-user-gesture-required",
      "--deny-permission-prompts",
      "--disable-notifications",
      "--disable-quic",
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--proxy-server=http://" + std::string(kProxyName) + ":" + std::to_string(proxyPort),
      "--proxy-bypass-list=<-loopback>",
      "--host-resolver-rules=MAP " + std::string(kProxyName) + " 127.0.0.1, MAP * ~NOTFOUND",
      "about:blank",
  };
  // Chromium refuses to start as root with its sandbox on, so the flag is added only then.
  if (BrowserNeedsNoSandbox()) {
    flags.insert(flags.begin(), "--no-sandbox");
  }
  return flags;
}

BrowserPool::BrowserPool(PoolSettings settings, Housekeeping& housekeeping)
    : settings_(std::move(settings)) {
  // CloseIfIdle polls while a browser exists. KeepSpare has no period of its own: it runs when
  // ReleaseSlot or Retire calls RunSoon.
  idleClose_ = housekeeping.Every(kIdleCheckAtMost, [this] { return CloseIfIdle(); });
  spareMaker_ = housekeeping.Every(Housekeeping::kIdle, [this] { return KeepSpare(); });
  // With both budgets 0 there is no watch: memoryWatch_ stays null, which CurrentBrowser checks
  // for, and PeakMemory stays 0.
  if (settings_.maxRenderMemory > 0 || settings_.maxBrowserMemory > 0) {
    memoryWatch_ = housekeeping.Every(settings_.memoryCheckEvery, [this] { return WatchMemory(); });
  }
}

BrowserPool::~BrowserPool() {
  {
    // Set before the tasks stop, so that a KeepSpare already under way drops the page it is making
    // instead of storing it. No Render may still be running at this point: ReleaseSlot and Retire
    // use spareMaker_, which is reset below.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  slotFree_.notify_all();
  memoryWatch_.reset();
  spareMaker_.reset();
  idleClose_.reset();
  std::unique_lock lock(mutex_);
  DropBrowser(lock);
}

// Every failure before the page session exists comes back as a RenderResult. An exception from the
// session unwinds through Release, so the slot is given back on that path too.
RenderResult BrowserPool::Render(const Url& page, Clock::time_point deadline) {
  if (auto refused = AcquireSlot(deadline)) {
    return *refused;
  }
  // Declared before the handle and the session, hence destroyed after them: the slot comes free
  // only when this render has let go of its page and its share of the browser.
  struct Release {
    BrowserPool* self;
    ~Release() { self->ReleaseSlot(); }
  } release{this};
  std::string why;
  std::shared_ptr<BrowserHandle> handle = CurrentBrowser(deadline, why);
  if (!handle) {
    return RenderFailure(RenderOutcome::kBrowserFailed, why);
  }
  std::unique_ptr<PageSession> session = SparePage(handle);
  if (!session) {
    session = PageSession::Open(handle, settings_.session, deadline, why);
  }
  if (!session) {
    return RenderFailure(RenderOutcome::kBrowserFailed, why);
  }
  RenderResult result = session->Render(page, deadline);
  Retire(std::move(session));
  return result;
}

std::optional<pid_t> BrowserPool::BrowserPid() const {
  std::lock_guard lock(mutex_);
  if (browser_ && browser_->browser->Alive()) {
    return browser_->browser->Pid();
  }
  return std::nullopt;
}

std::size_t BrowserPool::PeakMemory() const {
  std::lock_guard lock(mutex_);
  return peakMemory_;
}

// An empty optional means the slot was taken, and the caller then owes one ReleaseSlot; a value is
// the refusal to return. With 1 slot and a queue length of 16, the first caller runs, the next 16
// wait and one more is told kBusy.
std::optional<RenderResult> BrowserPool::AcquireSlot(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (running_ < settings_.slots) {
    ++running_;
    return std::nullopt;
  }
  if (waiting_ >= settings_.queueLength) {
    return RenderFailure(RenderOutcome::kBusy, "every render slot and queue place is taken");
  }
  ++waiting_;
  // The predicate is tested once more at the deadline, so a slot that is free at that moment is
  // still taken, even if the deadline had passed on entry.
  const bool got = slotFree_.wait_until(lock, deadline, [&] { return running_ < settings_.slots; });
  --waiting_;
  if (!got) {
    return RenderFailure(RenderOutcome::kTimeout, "no render slot came free before the deadline");
  }
  ++running_;
  return std::nullopt;
}

void BrowserPool::ReleaseSlot() {
  {
    // The count and the time change under one lock, so CloseIfIdle cannot see zero running renders
    // together with an old lastUse_ and close the browser right after a long render.
    std::lock_guard lock(mutex_);
    --running_;
    lastUse_ = Clock::now();
  }
  slotFree_.notify_all();
  // KeepSpare does nothing while a render runs, so the end of a render is its cue.
  spareMaker_->RunSoon();
}

std::shared_ptr<BrowserHandle> BrowserPool::CurrentBrowser(Clock::time_point deadline,
                                                           std::string& why) {
  // Held for the whole start, so renders arriving together wait for one browser instead of each
  // starting their own. mutex_ is not held meanwhile, which leaves the other methods free to run.
  std::lock_guard start(startMutex_);
  std::shared_ptr<BrowserHandle> stale;
  std::unique_ptr<PageSession> staleSpare;
  {
    std::lock_guard lock(mutex_);
    if (browser_ && browser_->browser->Alive()) {
      return browser_;
    }
    // Moved out under the lock but destroyed after it, since closing a page or a browser can take
    // time. The spare goes first because it belongs to that browser.
    stale = std::move(browser_);
    staleSpare = std::move(spare_);
  }
  staleSpare.reset();
  stale.reset();  // a dead browser is reaped once its last render lets go of it
  auto handle = std::make_shared<BrowserHandle>();
  try {
    // The browser-wide proxy denies all requests; its events still reach the traffic callback. The
    // callback is copied into the lambda, which the proxy keeps.
    GuardPolicy nothing;
    nothing.denyAll = true;
    auto traffic = settings_.session.traffic;
    handle->proxy =
        std::make_unique<GuardProxy>(nothing, ProxyCaps{}, [traffic](const ProxyEvent& event) {
          if (traffic) {
            traffic({true, event.request, event.forwarded});
          }
        });
    if (BrowserNeedsNoSandbox()) {
      LogLine("running as root, so Chromium runs without its sandbox");
    }
    // The proxy has to exist first, because its port goes into the browser's flags.
    handle->browser = std::make_unique<Browser>(
        settings_.chromium, BrowserFlags(handle->proxy->Port()), settings_.maxBrowserMemory);
  } catch (const std::exception& error) {
    why = error.what();
    return nullptr;
  }
  // A started process is not yet a usable browser, so this call waits for its first answer. With
  // 30 seconds left to the deadline the wait is at most 20, with 5 left at most 5. On failure
  // browser_ stays empty and the next render tries again.
  const Reply version = handle->browser->Call("Browser.getVersion", json::object(), "",
                                              std::min(deadline, Clock::now() + kStartTime));
  if (!version.ok) {
    why = "the browser did not start: " + version.error;
    return nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    browser_ = handle;
  }
  // Both watches sleep while there is no browser (an idle service wakes for nothing).
  idleClose_->RunSoon();
  if (memoryWatch_) {
    memoryWatch_->RunSoon();
  }
  return handle;
}

std::unique_ptr<PageSession> BrowserPool::SparePage(const std::shared_ptr<BrowserHandle>& handle) {
  std::lock_guard lock(mutex_);
  // The spare is usable only in the browser this render holds; after a change of browser it would
  // belong to another process. Moving it out under the lock means no two renders get the same
  // page.
  if (spare_ && spare_->Handle() == handle && handle->browser->Alive()) {
    return std::move(spare_);
  }
  return nullptr;
}

// A used page is disposed of after the answer has gone, by the spare maker; inline when as
// many wait for that as there are slots.
void BrowserPool::Retire(std::unique_ptr<PageSession> used) {
  {
    std::lock_guard lock(mutex_);
    if (retired_.size() < settings_.slots && !stopping_) {
      retired_.push_back(std::move(used));
    }
  }
  // Does nothing if the page was queued, as the move left the pointer null; otherwise the page is
  // disposed of here, outside the lock.
  used.reset();
  spareMaker_->RunSoon();
}

Housekeeping::Next BrowserPool::CloseIfIdle() {
  std::unique_lock lock(mutex_);
  // A dead browser is dropped without waiting for the idle time, but neither case applies while a
  // render holds a slot.
  if (!stopping_ && browser_ && running_ == 0 &&
      (!browser_->browser->Alive() || Clock::now() - lastUse_ >= settings_.idleClose)) {
    DropBrowser(lock);
  }
  // Read again because DropBrowser gives up the lock for a while, in which a render may have
  // started a new browser.
  if (!browser_) {
    return Housekeeping::kIdle;  // until a browser starts
  }
  // An idle time of 60000 ms is checked every 1000 ms; one of 200 ms is checked every 200 ms.
  return std::min<Housekeeping::Next>(settings_.idleClose, kIdleCheckAtMost);
}

// Disposes of used pages and keeps one prepared page ready for the current browser while no
// render runs: a render has the browser to itself.
Housekeeping::Next BrowserPool::KeepSpare() {
  std::unique_lock lock(mutex_);
  while (!retired_.empty()) {
    // One page at a time, with the lock released for its disposal so that renders can go on; the
    // queue is then looked at again, since more may have arrived.
    std::unique_ptr<PageSession> used = std::move(retired_.front());
    retired_.pop_front();
    lock.unlock();
    used.reset();
    lock.lock();
  }
  if (stopping_ || running_ > 0 || spare_ || !browser_ || !browser_->browser->Alive()) {
    return Housekeeping::kIdle;
  }
  // This share keeps the browser object alive while the page is opened without the lock.
  std::shared_ptr<BrowserHandle> handle = browser_;
  lock.unlock();
  std::string ignored;
  std::unique_ptr<PageSession> made;
  try {
    made = PageSession::Open(handle, settings_.session, Clock::now() + kSpareTime, ignored);
  } catch (...) {
    // No spare this time: the next render prepares its own page.
  }
  lock.lock();
  // All of this may have changed while the lock was released. A page that no longer fits is
  // destroyed below, outside the lock.
  if (made && !stopping_ && browser_ == handle && !spare_) {
    spare_ = std::move(made);
  }
  lock.unlock();
  made.reset();
  return Housekeeping::kIdle;
}

// Ends the renderer process that passes the per-render budget (its render fails: the page's
// target crashes) and retires the browser whose processes together pass the whole budget.
Housekeeping::Next BrowserPool::WatchMemory() {
  std::shared_ptr<BrowserHandle> handle;
  {
    std::lock_guard lock(mutex_);
    if (browser_ && browser_->browser->Alive()) {
      handle = browser_;
    }
  }
  if (!handle) {
    return Housekeeping::kIdle;  // until a browser starts
  }
  const pid_t pid = handle->browser->Pid();
  // Reading the sizes takes many file reads, so it is done without the lock, on a handle of its
  // own.
  const BrowserMemory memory = ReadBrowserMemory(pid);
  {
    std::lock_guard lock(mutex_);
    peakMemory_ = std::max(peakMemory_, memory.total);
  }
  if (settings_.maxRenderMemory > 0) {
    for (const auto& [renderer, bytes] : memory.renderers) {
      if (bytes > settings_.maxRenderMemory) {
        LogLine("a page's renderer process held " + MiB(bytes) + ", over the render budget of " +
                MiB(settings_.maxRenderMemory) + ": ended");
        EndProcess(renderer);
      }
    }
  }
  // The total is from the reading taken before any renderer was ended above, so one pass can end a
  // renderer and retire the browser as well.
  if (settings_.maxBrowserMemory > 0 && memory.total > settings_.maxBrowserMemory) {
    LogLine("the browser held " + MiB(memory.total) + ", over its budget of " +
            MiB(settings_.maxBrowserMemory) + ": retired");
    // Out of the pool before it dies, so that no render starting now picks it.
    std::unique_ptr<PageSession> spare;
    std::shared_ptr<BrowserHandle> retired;
    {
      std::lock_guard lock(mutex_);
      // Another thread may have closed or replaced the browser since the reading; a newer browser
      // and its spare must stay. Renders still using the old one keep it through their own shares
      // and see it die.
      if (browser_ == handle) {
        retired = std::move(browser_);
        spare = std::move(spare_);
      }
    }
    handle->browser->Kill();
    spare.reset();
  }
  return settings_.memoryCheckEvery;
}

// Takes the spare page and the browser out, for closing outside the lock: the page first.
void BrowserPool::DropBrowser(std::unique_lock<std::mutex>& lock) {
  // The caller must hold the lock and gets it back held, but other threads may have changed the
  // pool in between. Resetting the browser only gives up the pool's share: the object goes with
  // its last holder.
  std::deque<std::unique_ptr<PageSession>> retired = std::move(retired_);
  retired_.clear();
  std::unique_ptr<PageSession> spare = std::move(spare_);
  std::shared_ptr<BrowserHandle> closing = std::move(browser_);
  lock.unlock();
  retired.clear();
  spare.reset();
  closing.reset();
  lock.lock();
}

}  // namespace tolvane::resolver::render
