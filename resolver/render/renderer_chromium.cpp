#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "log/log_line.h"
#include "render/browser.h"
#include "render/choose.h"
#include "render/guard_proxy.h"
#include "render/page_scripts.h"
#include "render/render.h"

namespace tolvane::resolver {
namespace {

using nlohmann::json;
using render::Browser;
using render::Clock;
using render::GuardProxy;
using render::Reply;

// The name the browser knows its proxy by; its host resolver maps this one name to loopback
// and every other name (and address literal) to "not found".
constexpr char kProxyName[] = "tolvane-proxy.invalid";
constexpr auto kProbeEvery = std::chrono::milliseconds(100);
constexpr auto kQuietToSettle = std::chrono::milliseconds(800);
constexpr auto kStartTime = std::chrono::seconds(20);
constexpr std::size_t kMaxRequestsKept = 2000;
constexpr std::size_t kMaxXmlBodies = 32;

RenderResult Outcome(RenderOutcome outcome, std::string message) {
  RenderResult result;
  result.outcome = outcome;
  result.message = std::move(message);
  return result;
}

RenderResult FoundResult(Found found) {
  RenderResult result;
  result.outcome = RenderOutcome::kFound;
  result.found = std::move(found);
  return result;
}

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
  if (geteuid() == 0) {
    flags.insert(flags.begin(), "--no-sandbox");
  }
  return flags;
}

// The browser of the moment and its browser-wide proxy, which forwards nothing: the browser's
// own traffic (there should be none) has nowhere to go.
struct BrowserHandle {
  std::unique_ptr<GuardProxy> proxy;
  std::unique_ptr<Browser> browser;
};

// The endpoints a render's proxy refused, written on its threads.
struct Refused {
  std::mutex mutex;
  std::set<std::string> endpoints;
};

// A fresh browser context with a guarded proxy of its own and one blank page attached, ready
// to navigate: made ahead of the next render while the browser has time, or for the render.
struct PreparedPage {
  std::shared_ptr<BrowserHandle> handle;  // the browser lives while its page does
  std::shared_ptr<Refused> refused = std::make_shared<Refused>();
  std::unique_ptr<GuardProxy> proxy;  // ends after the context
  std::string contextId;
  std::string session;
  std::shared_ptr<render::Inbox> inbox;

  PreparedPage() = default;
  PreparedPage(const PreparedPage&) = delete;
  PreparedPage& operator=(const PreparedPage&) = delete;
  ~PreparedPage() {
    if (!handle) {
      return;
    }
    Browser& browser = *handle->browser;
    if (!session.empty()) {
      browser.Forget(session);
    }
    // No cookies, storage or cache outlive the render.
    if (!contextId.empty() && browser.Alive()) {
      try {
        browser.Call("Target.disposeBrowserContext", {{"browserContextId", contextId}}, "",
                     Clock::now() + std::chrono::seconds(3));
      } catch (...) {
        // Out of memory: the context goes with the browser at the latest.
      }
    }
  }
};

class ChromiumRenderer final : public Renderer {
 public:
  explicit ChromiumRenderer(RenderOptions options) : options_(std::move(options)) {
    slots_ = options_.maxRenders;
    if (slots_ == 0) {
      slots_ = std::max(1U, std::thread::hardware_concurrency() / 2);
    }
    idle_ = std::thread([this] { IdleLoop(); });
    spareMaker_ = std::thread([this] { SpareLoop(); });
  }

  ~ChromiumRenderer() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    idle_.join();
    spareMaker_.join();
    std::unique_lock lock(mutex_);
    DropBrowser(lock);
  }

  ChromiumRenderer(const ChromiumRenderer&) = delete;
  ChromiumRenderer& operator=(const ChromiumRenderer&) = delete;

  RenderResult Render(const Url& page, Clock::time_point deadline) override {
    try {
      deadline = std::min(deadline, Clock::now() + options_.renderTimeout);
      if (auto refused = Acquire(deadline)) {
        return *refused;
      }
      struct Release {
        ChromiumRenderer* self;
        ~Release() { self->ReleaseSlot(); }
      } release{this};
      std::string why;
      std::shared_ptr<BrowserHandle> handle = CurrentBrowser(deadline, why);
      if (!handle) {
        return Outcome(RenderOutcome::kBrowserFailed, why);
      }
      std::unique_ptr<PreparedPage> prepared = TakeSpare(handle);
      if (!prepared) {
        prepared = Prepare(handle, deadline, why);
      }
      if (!prepared) {
        return Outcome(RenderOutcome::kBrowserFailed, why);
      }
      RenderResult result = RenderIn(*prepared, page, deadline);
      Retire(std::move(prepared));
      return result;
    } catch (const std::exception& error) {
      return Outcome(RenderOutcome::kBrowserFailed,
                     std::string("the render failed: ") + error.what());
    } catch (...) {
      return Outcome(RenderOutcome::kBrowserFailed, "the render failed");
    }
  }

  std::optional<pid_t> BrowserPid() const override {
    std::lock_guard lock(mutex_);
    if (browser_ && browser_->browser->Alive()) {
      return browser_->browser->Pid();
    }
    return std::nullopt;
  }

 private:
  std::optional<RenderResult> Acquire(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (running_ < slots_) {
      ++running_;
      return std::nullopt;
    }
    if (waiting_ >= options_.queueLength) {
      return Outcome(RenderOutcome::kBusy, "every render slot and queue place is taken");
    }
    ++waiting_;
    const bool got = changed_.wait_until(lock, deadline, [&] { return running_ < slots_; });
    --waiting_;
    if (!got) {
      return Outcome(RenderOutcome::kTimeout, "no render slot came free before the deadline");
    }
    ++running_;
    return std::nullopt;
  }

  void ReleaseSlot() {
    {
      std::lock_guard lock(mutex_);
      --running_;
      lastUse_ = Clock::now();
    }
    changed_.notify_all();
  }

  std::shared_ptr<BrowserHandle> CurrentBrowser(Clock::time_point deadline, std::string& why) {
    std::lock_guard start(startMutex_);
    std::shared_ptr<BrowserHandle> stale;
    std::unique_ptr<PreparedPage> staleSpare;
    {
      std::lock_guard lock(mutex_);
      if (browser_ && browser_->browser->Alive()) {
        return browser_;
      }
      stale = std::move(browser_);
      staleSpare = std::move(spare_);
    }
    staleSpare.reset();
    stale.reset();  // a dead browser is reaped once its last render lets go of it
    auto handle = std::make_shared<BrowserHandle>();
    try {
      render::GuardPolicy nothing;
      nothing.denyAll = true;
      auto traffic = options_.traffic;
      handle->proxy = std::make_unique<GuardProxy>(
          nothing, render::ProxyCaps{}, [traffic](const render::ProxyEvent& event) {
            if (traffic) {
              traffic({true, event.request, event.forwarded});
            }
          });
      if (geteuid() == 0) {
        LogLine("running as root, so Chromium runs without its sandbox");
      }
      handle->browser =
          std::make_unique<Browser>(options_.chromium, BrowserFlags(handle->proxy->Port()));
    } catch (const std::exception& error) {
      why = error.what();
      return nullptr;
    }
    const Reply version = handle->browser->Call("Browser.getVersion", json::object(), "",
                                                std::min(deadline, Clock::now() + kStartTime));
    if (!version.ok) {
      why = "the browser did not start: " + version.error;
      return nullptr;
    }
    std::lock_guard lock(mutex_);
    browser_ = handle;
    return handle;
  }

  void IdleLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      changed_.wait_for(lock,
                        std::min<Clock::duration>(options_.idleClose, std::chrono::seconds(1)));
      if (stopping_ || !browser_ || running_ > 0) {
        continue;
      }
      if (browser_->browser->Alive() && Clock::now() - lastUse_ < options_.idleClose) {
        continue;
      }
      DropBrowser(lock);
    }
  }

  std::unique_ptr<PreparedPage> Prepare(const std::shared_ptr<BrowserHandle>& handle,
                                        Clock::time_point deadline, std::string& why);
  RenderResult RenderIn(PreparedPage& prepared, const Url& page, Clock::time_point deadline);

  // The spare page of the current browser, if it has one.
  std::unique_ptr<PreparedPage> TakeSpare(const std::shared_ptr<BrowserHandle>& handle) {
    std::unique_ptr<PreparedPage> taken;
    {
      std::lock_guard lock(mutex_);
      if (spare_ && spare_->handle == handle && handle->browser->Alive()) {
        taken = std::move(spare_);
      }
    }
    return taken;
  }

  // A used page is disposed of after the answer has gone, by the spare maker; inline when as
  // many wait for that as there are slots.
  void Retire(std::unique_ptr<PreparedPage> used) {
    {
      std::lock_guard lock(mutex_);
      if (retired_.size() < slots_ && !stopping_) {
        retired_.push_back(std::move(used));
      }
    }
    changed_.notify_all();
  }

  // Disposes of used pages and keeps one prepared page ready for the current browser, while
  // no render runs: a render has the browser to itself.
  void SpareLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      changed_.wait(lock, [&] {
        return stopping_ || !retired_.empty() ||
               (running_ == 0 && !spare_ && browser_ && browser_->browser->Alive());
      });
      if (!retired_.empty()) {
        std::unique_ptr<PreparedPage> used = std::move(retired_.front());
        retired_.pop_front();
        lock.unlock();
        used.reset();
        lock.lock();
        continue;
      }
      if (stopping_) {
        break;
      }
      std::shared_ptr<BrowserHandle> handle = browser_;
      lock.unlock();
      std::string ignored;
      std::unique_ptr<PreparedPage> made;
      try {
        made = Prepare(handle, Clock::now() + std::chrono::seconds(10), ignored);
      } catch (...) {
        // No spare this time: the next render prepares its own page.
      }
      lock.lock();
      if (made && !stopping_ && browser_ == handle && !spare_) {
        spare_ = std::move(made);
      } else if (made) {
        lock.unlock();
        made.reset();
        lock.lock();
      }
    }
  }

  // Takes the spare page and the browser out, for closing outside the lock: the page first.
  void DropBrowser(std::unique_lock<std::mutex>& lock) {
    std::deque<std::unique_ptr<PreparedPage>> retired = std::move(retired_);
    retired_.clear();
    std::unique_ptr<PreparedPage> spare = std::move(spare_);
    std::shared_ptr<BrowserHandle> closing = std::move(browser_);
    lock.unlock();
    retired.clear();
    spare.reset();
    closing.reset();
    lock.lock();
  }

  RenderOptions options_;
  const AddressPolicy guarded_;  // when the options bring no rule
  unsigned slots_ = 1;
  mutable std::mutex mutex_;
  std::mutex startMutex_;
  std::condition_variable changed_;
  unsigned running_ = 0;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
  Clock::time_point lastUse_ = Clock::now();
  std::shared_ptr<BrowserHandle> browser_;
  std::unique_ptr<PreparedPage> spare_;
  std::deque<std::unique_ptr<PreparedPage>> retired_;
  std::thread idle_;
  std::thread spareMaker_;
};

// What one render keeps of the page's network events.
struct Watch {
  render::Observation seen;
  std::map<std::string, std::size_t> requestIndex;  // DevTools requestId -> seen.requests
  std::map<std::string, bool> xmlPending;           // requestId -> its body is awaited
  std::size_t xmlBodies = 0;
  bool loaded = false;
  bool mediaHint = false;  // something that looks like media was requested: probe now
  Clock::time_point lastActivity = Clock::now();
  std::string leftFor;  // set when the main frame navigated to a non-web address
};

bool MaybeXml(const json& params) {
  const std::string type = params.value("type", "");
  if (type != "XHR" && type != "Fetch" && type != "Other") {
    return false;
  }
  const json& response = params.value("response", json::object());
  const std::string mime = response.value("mimeType", "");
  const std::string url = response.value("url", "");
  return mime.find("xml") != std::string::npos || mime == "text/plain" ||
         LowerAscii(url).find("vast") != std::string::npos;
}

void Take(Browser& browser, const std::string& session, Watch& watch,
          const render::DevToolsEvent& event, Clock::time_point deadline) {
  const json& p = event.params;
  if (event.method == "Network.requestWillBeSent") {
    watch.lastActivity = Clock::now();
    const std::string url = p.value("request", json::object()).value("url", "");
    if (url.rfind("http", 0) != 0) {
      return;
    }
    const std::string id = p.value("requestId", "");
    auto known = watch.requestIndex.find(id);
    // An address over the answer cap can never be the answer: a new request with one is not
    // kept (a script can ask for thousands of them, each megabytes long).
    if (known == watch.requestIndex.end() &&
        (url.size() > kMaxAnswerBytes || watch.seen.requests.size() >= kMaxRequestsKept)) {
      return;
    }
    if (known != watch.requestIndex.end()) {
      // A redirect reuses the request id: the request now stands for its new address.
      auto& request = watch.seen.requests[known->second];
      if (request.firstUrl.empty()) {
        request.firstUrl = request.url;
      }
      request.url = url;
    } else {
      watch.requestIndex[id] = watch.seen.requests.size();
      render::RequestSeen request;
      request.url = url;
      watch.seen.requests.push_back(std::move(request));
    }
    render::RequestSeen probe;
    probe.url = url;
    if (p.value("type", "") == "Media" || render::RequestKind(probe)) {
      watch.mediaHint = true;
    }
  } else if (event.method == "Network.responseReceived") {
    watch.lastActivity = Clock::now();
    const std::string id = p.value("requestId", "");
    auto known = watch.requestIndex.find(id);
    if (known != watch.requestIndex.end()) {
      auto& request = watch.seen.requests[known->second];
      request.mimeType = p.value("response", json::object()).value("mimeType", "");
      request.responded = true;
      if (render::RequestKind(request)) {
        watch.mediaHint = true;
      }
    }
    if (MaybeXml(p) && watch.xmlBodies < kMaxXmlBodies) {
      watch.xmlPending[id] = true;
    }
  } else if (event.method == "Network.loadingFinished" || event.method == "Network.loadingFailed") {
    watch.lastActivity = Clock::now();
    const std::string id = p.value("requestId", "");
    if (event.method == "Network.loadingFailed") {
      if (auto known = watch.requestIndex.find(id); known != watch.requestIndex.end()) {
        watch.seen.requests[known->second].failed = true;
        watch.mediaHint = true;
      }
    }
    auto pending = watch.xmlPending.find(id);
    if (pending == watch.xmlPending.end()) {
      return;
    }
    watch.xmlPending.erase(pending);
    if (event.method == "Network.loadingFailed") {
      return;
    }
    ++watch.xmlBodies;
    const Reply body = browser.Call("Network.getResponseBody", {{"requestId", id}}, session,
                                    std::min(deadline, Clock::now() + std::chrono::seconds(2)));
    if (body.ok && !body.result.value("base64Encoded", false)) {
      for (std::string& ad : render::VastMediaFiles(body.result.value("body", ""))) {
        watch.seen.adMedia.insert(std::move(ad));
      }
    }
  } else if (event.method == "Page.loadEventFired") {
    watch.loaded = true;
    watch.lastActivity = Clock::now();
  } else if (event.method == "Page.frameNavigated") {
    const json& frame = p.value("frame", json::object());
    if (!frame.contains("parentId")) {
      const std::string url = frame.value("url", "");
      if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0 && url != "about:blank") {
        watch.leftFor = url.substr(0, 64);
      }
    }
  }
}

std::vector<render::PlayerSeen> Probe(Browser& browser, const std::string& session,
                                      const std::set<std::string>& ads,
                                      Clock::time_point deadline) {
  std::vector<render::PlayerSeen> players;
  const Reply reply = browser.Call(
      "Runtime.evaluate",
      {{"expression", render::ProbeExpression(ads)}, {"returnByValue", true}, {"silent", true}},
      session, std::min(deadline, Clock::now() + std::chrono::seconds(2)));
  if (!reply.ok) {
    return players;
  }
  const json value = reply.result.value("result", json::object()).value("value", json::array());
  if (!value.is_array()) {
    return players;
  }
  for (const json& item : value) {
    if (!item.is_object()) {
      continue;
    }
    render::PlayerSeen player;
    player.src = item.value("src", "");
    player.video = item.value("video", false);
    const json area = item.value("area", json(0));
    player.area = area.is_number() ? area.get<double>() : 0;
    players.push_back(std::move(player));
  }
  return players;
}

std::unique_ptr<PreparedPage> ChromiumRenderer::Prepare(
    const std::shared_ptr<BrowserHandle>& handle, Clock::time_point deadline, std::string& why) {
  render::GuardPolicy policy;
  policy.addresses = options_.policy != nullptr ? options_.policy : &guarded_;
  render::ProxyCaps caps;
  caps.maxRequests = options_.maxRequestsPerRender;
  caps.maxBytes = options_.maxBytesPerRender;
  caps.maxBytesPerConnection = options_.maxBytesPerResponse;
  auto traffic = options_.traffic;
  auto prepared = std::make_unique<PreparedPage>();
  prepared->handle = handle;
  auto refused = prepared->refused;
  prepared->proxy = std::make_unique<GuardProxy>(
      policy, caps, [traffic, refused](const render::ProxyEvent& event) {
        if (!event.forwarded && !event.endpoint.empty()) {
          std::lock_guard lock(refused->mutex);
          refused->endpoints.insert(event.endpoint);
        }
        if (traffic) {
          traffic({false, event.request, event.forwarded});
        }
      });
  Browser& browser = *handle->browser;
  auto failed = [&](const Reply& reply) {
    why = "the browser failed: " + reply.error;
    return nullptr;
  };
  const Reply context = browser.Call("Target.createBrowserContext",
                                     {{"disposeOnDetach", true},
                                      {"proxyServer", "http://" + std::string(kProxyName) + ":" +
                                                          std::to_string(prepared->proxy->Port())},
                                      {"proxyBypassList", "<-loopback>"}},
                                     "", deadline);
  if (!context.ok) {
    return failed(context);
  }
  prepared->contextId = context.result.value("browserContextId", "");
  browser.Call("Browser.setDownloadBehavior",
               {{"behavior", "deny"}, {"browserContextId", prepared->contextId}}, "", deadline);
  const Reply target = browser.Call(
      "Target.createTarget", {{"url", "about:blank"}, {"browserContextId", prepared->contextId}},
      "", deadline);
  if (!target.ok) {
    return failed(target);
  }
  const Reply attached = browser.Call(
      "Target.attachToTarget",
      {{"targetId", target.result.value("targetId", "")}, {"flatten", true}}, "", deadline);
  if (!attached.ok) {
    return failed(attached);
  }
  prepared->session = attached.result.value("sessionId", "");
  prepared->inbox = browser.Listen(prepared->session);
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"Page.enable", json::object()},
           {"Network.enable", json::object()},
           {"Page.addScriptToEvaluateOnNewDocument", {{"source", render::kInitScript}}},
       }) {
    const Reply reply = browser.Call(method, params, prepared->session, deadline);
    if (!reply.ok) {
      return failed(reply);
    }
  }
  return prepared;
}

RenderResult ChromiumRenderer::RenderIn(PreparedPage& prepared, const Url& page,
                                        Clock::time_point deadline) {
  Browser& browser = *prepared.handle->browser;
  const std::string& session = prepared.session;
  const std::shared_ptr<render::Inbox>& inbox = prepared.inbox;
  auto choose = [&](Watch& watch, render::Moment moment) {
    {
      std::lock_guard lock(prepared.refused->mutex);
      watch.seen.refused = prepared.refused->endpoints;
    }
    return render::Choose(watch.seen, moment);
  };
  auto gone = [&](const Reply& reply) {
    return Outcome(RenderOutcome::kBrowserFailed, "the browser failed: " + reply.error);
  };
  const Reply navigated = browser.Call("Page.navigate", {{"url", page.href}}, session, deadline);
  if (!navigated.ok) {
    return gone(navigated);
  }
  if (const std::string error = navigated.result.value("errorText", ""); !error.empty()) {
    return Outcome(RenderOutcome::kNone, "the page could not be loaded (" + error + ")");
  }

  Watch watch;
  Clock::time_point nextProbe = Clock::now();
  while (true) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      break;
    }
    if (watch.mediaHint || now >= nextProbe) {
      if (watch.xmlPending.empty()) {
        watch.seen.players = Probe(browser, session, watch.seen.adMedia, deadline);
        if (auto found = choose(watch, render::Moment::kEarly)) {
          return FoundResult(std::move(*found));
        }
      }
      watch.mediaHint = false;
      nextProbe = Clock::now() + kProbeEvery;
    }
    if (!browser.Alive() || inbox->Closed()) {
      return Outcome(RenderOutcome::kBrowserFailed, "the browser died during the render");
    }
    if (!watch.leftFor.empty()) {
      return Outcome(RenderOutcome::kNone, "the page navigated away to " + watch.leftFor);
    }
    if (watch.loaded && watch.xmlPending.empty() && now - watch.lastActivity >= kQuietToSettle &&
        !render::PlaysAd(watch.seen)) {
      watch.seen.players = Probe(browser, session, watch.seen.adMedia, deadline);
      if (auto found = choose(watch, render::Moment::kSettled)) {
        return FoundResult(std::move(*found));
      }
      return Outcome(RenderOutcome::kNone, "the page settled without playing any media");
    }
    auto event = inbox->Next(std::min(deadline, nextProbe));
    while (event) {
      Take(browser, session, watch, *event, deadline);
      event = inbox->Next(Clock::now());
    }
  }
  if (!browser.Alive()) {
    return Outcome(RenderOutcome::kBrowserFailed, "the browser died during the render");
  }
  watch.seen.players =
      Probe(browser, session, watch.seen.adMedia, Clock::now() + std::chrono::milliseconds(500));
  if (auto found = choose(watch, render::Moment::kSettled)) {
    return FoundResult(std::move(*found));
  }
  if (watch.loaded) {
    return Outcome(RenderOutcome::kNone, "the page played no media before the deadline");
  }
  return Outcome(RenderOutcome::kTimeout, "the page did not finish loading in time");
}

}  // namespace

std::unique_ptr<Renderer> MakeRenderer(RenderOptions options) {
  return std::make_unique<ChromiumRenderer>(std::move(options));
}

int RenderStatus(RenderOutcome outcome) {
  switch (outcome) {
    case RenderOutcome::kFound:
      return 200;
    case RenderOutcome::kNone:
      return 422;
    case RenderOutcome::kTimeout:
      return 504;
    case RenderOutcome::kBrowserFailed:
      return 502;
    case RenderOutcome::kBusy:
      return 503;
  }
  return 502;
}

}  // namespace tolvane::resolver
