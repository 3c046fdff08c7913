#include "render/page_session.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "address/service_loop.h"
#include "render/choose.h"
#include "render/page_scripts.h"

namespace tolvane::resolver::render {
namespace {

using nlohmann::json;

constexpr auto kProbeEvery = std::chrono::milliseconds(100);
constexpr auto kQuietToSettle = std::chrono::milliseconds(800);
constexpr std::size_t kMaxRequestsKept = 2000;
constexpr std::size_t kMaxXmlBodies = 32;
// The largest response body asked for (a VAST document); bodies of any other response, and
// larger ones, stay in the browser. The browser's own buffers for bodies are capped beside it.
constexpr std::size_t kMaxBodyAsked = 512 * 1024;
constexpr std::size_t kBrowserBodyBuffer = 2 * 1024 * 1024;

RenderResult FoundResult(Found found) {
  RenderResult result;
  result.outcome = RenderOutcome::kFound;
  result.found = std::move(found);
  return result;
}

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

// A body the render waits for: a response that may be a VAST document.
struct PendingBody {
  std::size_t bytes = 0;  // decoded, as the browser reports them
  Clock::time_point lastData = Clock::now();
};

// What one render keeps of the page's network and page events.
class Watch {
 public:
  Watch(Browser& browser, std::string session) : browser_(browser), session_(std::move(session)) {}

  void Note(const DevToolsEvent& event, Clock::time_point deadline);

  // True while a body that may be an ad document is still arriving. A response the page never
  // reads stops arriving (its stream is not drained, no loadingFinished comes): once quiet, it
  // is not waited for.
  [[nodiscard]] bool BodiesArriving(Clock::time_point now) const {
    return std::any_of(bodies_.begin(), bodies_.end(), [&](const auto& entry) {
      return now - entry.second.lastData < kQuietToSettle;
    });
  }

  // True while a request of the page waits for its response: the page is not quiet, it waits
  // (a browser busy with another render's large messages answers late). Not for longer than
  // the proxy lets a silent connection live: by then the request has failed.
  [[nodiscard]] bool ResponsesAwaited(Clock::time_point now,
                                      std::chrono::milliseconds responseWait) const {
    return std::any_of(awaited_.begin(), awaited_.end(),
                       [&](const auto& entry) { return now - entry.second < responseWait; });
  }

  Observation seen;
  bool loaded = false;
  bool crashed = false;    // the page's renderer process ended (its memory budget, or a crash)
  bool mediaHint = false;  // something that looks like media was requested: probe now
  Clock::time_point lastActivity = Clock::now();
  std::string leftFor;  // set when the main frame navigated to a non-web address
  // The play click (at most one per render) and what it led to: once it was given, a
  // navigation of the main frame to another document ends the render.
  bool clicked = false;
  bool leftOnClick = false;
  std::string mainFrame;  // the main frame's id
  std::string pageUrl;    // the main frame's document, without its fragment

 private:
  void Requested(const json& p);
  void Finished(const std::string& id, bool failed, bool canceled, Clock::time_point deadline);

  Browser& browser_;
  std::string session_;
  std::map<std::string, std::size_t> requestIndex_;   // DevTools requestId -> seen.requests
  std::map<std::string, PendingBody> bodies_;         // requestId -> its body is awaited
  std::map<std::string, Clock::time_point> awaited_;  // requestId -> sent, no response yet
  std::size_t bodiesRead_ = 0;
};

void Watch::Requested(const json& p) {
  const std::string url = p.value("request", json::object()).value("url", "");
  if (url.rfind("http", 0) != 0) {
    return;
  }
  const std::string id = p.value("requestId", "");
  auto known = requestIndex_.find(id);
  // An address over the answer cap can never be the answer: a new request with one is not
  // kept (a script can ask for thousands of them, each megabytes long).
  if (known == requestIndex_.end() &&
      (url.size() > kMaxAnswerBytes || seen.requests.size() >= kMaxRequestsKept)) {
    return;
  }
  if (known != requestIndex_.end()) {
    // A redirect reuses the request id: the request now stands for its new address.
    auto& request = seen.requests[known->second];
    if (request.firstUrl.empty()) {
      request.firstUrl = request.url;
    }
    request.url = url;
  } else {
    requestIndex_[id] = seen.requests.size();
    awaited_[id] = Clock::now();
    RequestSeen request;
    request.url = url;
    seen.requests.push_back(std::move(request));
  }
  RequestSeen probe;
  probe.url = url;
  if (p.value("type", "") == "Media" || RequestKind(probe)) {
    mediaHint = true;
  }
}

void Watch::Finished(const std::string& id, bool failed, bool canceled,
                     Clock::time_point deadline) {
  if (failed) {
    if (auto known = requestIndex_.find(id); known != requestIndex_.end()) {
      RequestSeen& request = seen.requests[known->second];
      // The page's own abort of a response that came is no failure of its address: a stream
      // player cancels its fetch once it has what it wants (mpegts.js stops its loader when
      // it has the whole FLV, at times before the browser saw the body end).
      if (!(canceled && request.responded)) {
        request.failed = true;
      }
      mediaHint = true;
    }
  }
  auto pending = bodies_.find(id);
  if (pending == bodies_.end()) {
    return;
  }
  const std::size_t bytes = pending->second.bytes;
  bodies_.erase(pending);
  if (failed || bytes > kMaxBodyAsked) {
    return;
  }
  ++bodiesRead_;
  const Reply body = browser_.Call("Network.getResponseBody", {{"requestId", id}}, session_,
                                   std::min(deadline, Clock::now() + std::chrono::seconds(2)));
  if (body.ok && !body.result.value("base64Encoded", false)) {
    for (std::string& ad : VastMediaFiles(body.result.value("body", ""))) {
      seen.adMedia.insert(std::move(ad));
    }
  }
}

void Watch::Note(const DevToolsEvent& event, Clock::time_point deadline) {
  const json& p = event.params;
  const std::string& method = event.method;
  if (method == "Network.requestWillBeSent") {
    lastActivity = Clock::now();
    Requested(p);
  } else if (method == "Network.responseReceived") {
    lastActivity = Clock::now();
    const std::string id = p.value("requestId", "");
    awaited_.erase(id);
    auto known = requestIndex_.find(id);
    if (known != requestIndex_.end()) {
      auto& request = seen.requests[known->second];
      const json response = p.value("response", json::object());
      request.mimeType = response.value("mimeType", "");
      request.responded = true;
      // Chromium reports an error status as a response like any other (no loadingFailed):
      // the chooser reads it.
      if (const auto status = response.find("status");
          status != response.end() && status->is_number()) {
        request.status = static_cast<int>(std::clamp(status->get<double>(), 0.0, 999.0));
      }
      if (RequestKind(request)) {
        mediaHint = true;
      }
    }
    if (MaybeXml(p) && bodiesRead_ + bodies_.size() < kMaxXmlBodies) {
      bodies_[id] = PendingBody{};
    }
  } else if (method == "Network.dataReceived") {
    auto pending = bodies_.find(p.value("requestId", ""));
    if (pending != bodies_.end()) {
      const json length = p.value("dataLength", json(0));
      pending->second.bytes += length.is_number_unsigned() ? length.get<std::size_t>() : 0;
      pending->second.lastData = Clock::now();
      if (pending->second.bytes > kMaxBodyAsked) {
        bodies_.erase(pending);  // too long for an ad document: not read, not waited for
      }
    }
  } else if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
    lastActivity = Clock::now();
    const std::string id = p.value("requestId", "");
    awaited_.erase(id);
    const json wire = p.value("encodedDataLength", json(0));
    if (auto pending = bodies_.find(id);
        pending != bodies_.end() && wire.is_number() && wire.get<double>() > kMaxBodyAsked) {
      pending->second.bytes = kMaxBodyAsked + 1;
    }
    const auto canceled = p.find("canceled");
    Finished(id, method == "Network.loadingFailed",
             canceled != p.end() && canceled->is_boolean() && canceled->get<bool>(), deadline);
  } else if (method == "Page.loadEventFired") {
    loaded = true;
    lastActivity = Clock::now();
  } else if (method == "Page.javascriptDialogOpening") {
    // An alert, confirm or prompt holds the page's script (and its load) until answered.
    lastActivity = Clock::now();
    browser_.Call("Page.handleJavaScriptDialog", {{"accept", false}}, session_,
                  std::min(deadline, Clock::now() + std::chrono::seconds(2)));
  } else if (method == "Inspector.targetCrashed") {
    crashed = true;
  } else if (method == "Page.frameNavigated") {
    const json& frame = p.value("frame", json::object());
    if (!frame.contains("parentId")) {
      const std::string url = frame.value("url", "");
      if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0 && url != "about:blank") {
        leftFor = url.substr(0, 64);
      }
      // Before the click, the document the main frame shows (after the server's redirects).
      if (!clicked) {
        pageUrl = Canonical(url);
      } else if (Canonical(url) != pageUrl) {
        leftOnClick = true;
      }
    }
  } else if (method == "Page.frameRequestedNavigation") {
    // Known before the navigation starts: the click's link, form or script sends the main
    // frame elsewhere. Its own fragment is the same document.
    if (clicked && p.value("frameId", "") == mainFrame &&
        Canonical(p.value("url", "")) != pageUrl) {
      leftOnClick = true;
    }
  }
}

// The page's players; nothing when the browser did not answer in time (its pipe may be busy
// with another render's messages).
std::optional<std::vector<PlayerSeen>> Probe(Browser& browser, const std::string& session,
                                             const std::set<std::string>& ads,
                                             Clock::time_point deadline) {
  std::vector<PlayerSeen> players;
  const Reply reply = browser.Call(
      "Runtime.evaluate",
      {{"expression", ProbeExpression(ads)}, {"returnByValue", true}, {"silent", true}}, session,
      std::min(deadline, Clock::now() + std::chrono::seconds(2)));
  if (!reply.ok) {
    return std::nullopt;
  }
  const json value = reply.result.value("result", json::object()).value("value", json::array());
  if (!value.is_array()) {
    return players;
  }
  // The page's own script may have replaced what the probe uses: every field is checked.
  auto flag = [](const json& item, const char* name) {
    const auto found = item.find(name);
    return found != item.end() && found->is_boolean() && found->get<bool>();
  };
  for (const json& item : value) {
    if (players.size() >= kMaxPlayersProbed) {
      break;
    }
    if (!item.is_object()) {
      continue;
    }
    PlayerSeen player;
    if (const auto src = item.find("src"); src != item.end() && src->is_string()) {
      player.src = src->get<std::string>();
    }
    player.video = flag(item, "video");
    const json area = item.value("area", json(0));
    player.area = area.is_number() && std::isfinite(area.get<double>())
                      ? std::max(0.0, area.get<double>())
                      : 0;
    player.muted = flag(item, "muted");
    player.loop = flag(item, "loop");
    player.autoplay = flag(item, "autoplay");
    player.controls = flag(item, "controls");
    player.sourced = flag(item, "sourced");
    players.push_back(std::move(player));
  }
  return players;
}

// Presses play as a user would: real mouse events at the target's centre, so that the page's
// own handlers run (and see a trusted click, with the user activation that lets media play).
// False when the page offers nothing to press (or the browser did not say in time what).
bool PressPlay(Browser& browser, const std::string& session, Clock::time_point deadline) {
  auto soon = [&] { return std::min(deadline, Clock::now() + std::chrono::seconds(2)); };
  const Reply reply = browser.Call(
      "Runtime.evaluate",
      {{"expression", kClickTargetExpression}, {"returnByValue", true}, {"silent", true}}, session,
      soon());
  if (!reply.ok) {
    return false;
  }
  const json value = reply.result.value("result", json::object()).value("value", json());
  if (!value.is_object()) {
    return false;
  }
  const json x = value.value("x", json());
  const json y = value.value("y", json());
  if (!x.is_number() || !y.is_number() || !std::isfinite(x.get<double>()) ||
      !std::isfinite(y.get<double>())) {
    return false;
  }
  struct MouseEvent {
    const char* type;
    const char* button;
    int buttons;
    int clickCount;
  };
  for (const MouseEvent& event :
       {MouseEvent{"mouseMoved", "none", 0, 0}, MouseEvent{"mousePressed", "left", 1, 1},
        MouseEvent{"mouseReleased", "left", 0, 1}}) {
    // A handler that opens a dialog holds the event's acknowledgement until the watch
    // dismisses it: the click was given all the same, and its release still follows.
    browser.Call("Input.dispatchMouseEvent",
                 {{"type", event.type},
                  {"x", x},
                  {"y", y},
                  {"button", event.button},
                  {"buttons", event.buttons},
                  {"clickCount", event.clickCount}},
                 session, soon());
  }
  return true;
}

}  // namespace

std::unique_ptr<PageSession> PageSession::Open(std::shared_ptr<BrowserHandle> handle,
                                               const SessionSettings& settings,
                                               Clock::time_point deadline, std::string& why) {
  GuardPolicy policy;
  policy.addresses = settings.policy;
  auto traffic = settings.traffic;
  std::unique_ptr<PageSession> page(new PageSession());
  page->handle_ = std::move(handle);
  page->responseWait_ = settings.caps.idleTimeout;
  auto refused = page->refused_;
  page->proxy_ = std::make_unique<GuardProxy>(policy, settings.caps,
                                              [traffic, refused](const ProxyEvent& event) {
                                                if (!event.forwarded && !event.endpoint.empty()) {
                                                  std::lock_guard lock(refused->mutex);
                                                  refused->endpoints.insert(event.endpoint);
                                                }
                                                if (traffic) {
                                                  traffic({false, event.request, event.forwarded});
                                                }
                                              });
  Browser& browser = *page->handle_->browser;
  auto failed = [&](const Reply& reply) {
    why = "the browser failed: " + reply.error;
    return nullptr;
  };
  const Reply context = browser.Call("Target.createBrowserContext",
                                     {{"disposeOnDetach", true},
                                      {"proxyServer", "http://" + std::string(kProxyName) + ":" +
                                                          std::to_string(page->proxy_->Port())},
                                      {"proxyBypassList", "<-loopback>"}},
                                     "", deadline);
  if (!context.ok) {
    return failed(context);
  }
  page->contextId_ = context.result.value("browserContextId", "");
  browser.Call("Browser.setDownloadBehavior",
               {{"behavior", "deny"}, {"browserContextId", page->contextId_}}, "", deadline);
  const Reply target =
      browser.Call("Target.createTarget",
                   {{"url", "about:blank"}, {"browserContextId", page->contextId_}}, "", deadline);
  if (!target.ok) {
    return failed(target);
  }
  const Reply attached = browser.Call(
      "Target.attachToTarget",
      {{"targetId", target.result.value("targetId", "")}, {"flatten", true}}, "", deadline);
  if (!attached.ok) {
    return failed(attached);
  }
  page->session_ = attached.result.value("sessionId", "");
  page->inbox_ = browser.Listen(page->session_);
  browser.AnswerProxyAuth(page->session_, page->proxy_->User(), page->proxy_->Password());
  const std::string_view loop = kCdnLoopHeader;
  const std::string loopName(loop.substr(0, loop.find(':')));
  const std::string loopValue(kServiceLoopToken);
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"Page.enable", json::object()},
           {"Inspector.enable", json::object()},
           // No request bodies in the events and small body buffers: the page decides their
           // sizes, and the tier reads only small ad documents.
           {"Network.enable",
            {{"maxPostDataSize", 0},
             {"maxResourceBufferSize", kBrowserBodyBuffer},
             {"maxTotalBufferSize", 2 * kBrowserBodyBuffer}}},
           // Every request of the page says it was passed on by this service, so that another
           // resolver does not render it again.
           {"Network.setExtraHTTPHeaders", {{"headers", {{loopName, loopValue}}}}},
           {"Page.addScriptToEvaluateOnNewDocument", {{"source", kInitScript}}},
           // The proxy's challenges come to the browser's reader, which answers them with this
           // render's credentials. Chromium raises a challenge only for a request paused at its
           // request stage, so every request pauses and the reader lets it go on at once.
           {"Fetch.enable",
            {{"handleAuthRequests", true},
             {"patterns", json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}}},
       }) {
    const Reply reply = browser.Call(method, params, page->session_, deadline);
    if (!reply.ok) {
      return failed(reply);
    }
  }
  return page;
}

PageSession::~PageSession() {
  if (!handle_) {
    return;
  }
  Browser& browser = *handle_->browser;
  if (!session_.empty()) {
    browser.Forget(session_);
  }
  if (!contextId_.empty() && browser.Alive()) {
    try {
      browser.Call("Target.disposeBrowserContext", {{"browserContextId", contextId_}}, "",
                   Clock::now() + std::chrono::seconds(3));
    } catch (...) {
      // Out of memory: the context goes with the browser at the latest.
    }
  }
}

RenderResult PageSession::Render(const Url& page, Clock::time_point deadline) {
  Browser& browser = *handle_->browser;
  auto choose = [&](Watch& watch, Moment moment) {
    {
      std::lock_guard lock(refused_->mutex);
      watch.seen.refused = refused_->endpoints;
    }
    return Choose(watch.seen, moment);
  };
  auto died = [&] {
    const std::string why = inbox_->Why();
    return RenderFailure(RenderOutcome::kBrowserFailed,
                         why.empty() ? "the browser died during the render" : why);
  };
  // The fragment is the page's own business and no part of the answer's key: the first
  // requester's fragment must not pick the answer every other requester gets.
  const Reply navigated =
      browser.Call("Page.navigate", {{"url", page.WithoutFragment()}}, session_, deadline);
  if (!navigated.ok) {
    return RenderFailure(RenderOutcome::kBrowserFailed, "the browser failed: " + navigated.error);
  }
  if (const std::string error = navigated.result.value("errorText", ""); !error.empty()) {
    return RenderFailure(RenderOutcome::kNone, "the page could not be loaded (" + error + ")");
  }

  Watch watch(browser, session_);
  watch.mainFrame = navigated.result.value("frameId", "");
  watch.pageUrl = page.WithoutFragment();
  Clock::time_point nextProbe = Clock::now();
  while (true) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      break;
    }
    if (watch.mediaHint || now >= nextProbe) {
      if (!watch.BodiesArriving(now)) {
        watch.seen.players =
            Probe(browser, session_, watch.seen.adMedia, deadline).value_or(watch.seen.players);
        if (auto found = choose(watch, Moment::kEarly)) {
          return FoundResult(std::move(*found));
        }
      }
      watch.mediaHint = false;
      nextProbe = Clock::now() + kProbeEvery;
    }
    if (!browser.Alive() || inbox_->Closed()) {
      return died();
    }
    if (watch.crashed) {
      return RenderFailure(
          RenderOutcome::kBrowserFailed,
          "the page's renderer process ended (past its memory budget, or a crash)");
    }
    if (!watch.leftFor.empty()) {
      return RenderFailure(RenderOutcome::kNone, "the page navigated away to " + watch.leftFor);
    }
    if (watch.leftOnClick) {
      // The click was the page's link, not its player: what was seen before it is all there is.
      if (auto found = choose(watch, Moment::kFinal)) {
        return FoundResult(std::move(*found));
      }
      return RenderFailure(RenderOutcome::kNone,
                           "the page's play click navigated away, no media played");
    }
    if (watch.loaded && !watch.BodiesArriving(now) && !watch.ResponsesAwaited(now, responseWait_) &&
        now - watch.lastActivity >= kQuietToSettle && !PlaysAd(watch.seen)) {
      // The quiet is only believed after a round trip over the pipe: the browser sends its
      // events in order, so whatever the page did before the probe's reply (held up behind
      // another render's large messages) is read by then.
      const Clock::time_point before = watch.lastActivity;
      auto players = Probe(browser, session_, watch.seen.adMedia, deadline);
      for (auto event = inbox_->Next(Clock::now()); event; event = inbox_->Next(Clock::now())) {
        watch.Note(*event, deadline);
      }
      if (players && watch.lastActivity == before && !watch.crashed) {
        watch.seen.players = std::move(*players);
        if (auto found = choose(watch, watch.clicked ? Moment::kFinal : Moment::kSettled)) {
          return FoundResult(std::move(*found));
        }
        if (!watch.clicked) {
          // A click-to-play page asks for nothing until its play is pressed: press it once,
          // then wait again, within the same deadline.
          watch.clicked = true;
          if (PressPlay(browser, session_, deadline)) {
            watch.lastActivity = Clock::now();
            nextProbe = Clock::now() + kProbeEvery;
            continue;
          }
          if (auto found = choose(watch, Moment::kFinal)) {
            return FoundResult(std::move(*found));
          }
        }
        return RenderFailure(RenderOutcome::kNone, "the page settled without playing any media");
      }
      continue;
    }
    auto event = inbox_->Next(std::min(deadline, nextProbe));
    while (event) {
      watch.Note(*event, deadline);
      event = inbox_->Next(Clock::now());
    }
  }
  if (!browser.Alive() || inbox_->Closed()) {
    return died();
  }
  watch.seen.players =
      Probe(browser, session_, watch.seen.adMedia, Clock::now() + std::chrono::milliseconds(500))
          .value_or(watch.seen.players);
  if (auto found = choose(watch, Moment::kFinal)) {
    return FoundResult(std::move(*found));
  }
  if (watch.loaded) {
    return RenderFailure(RenderOutcome::kNone, "the page played no media before the deadline");
  }
  return RenderFailure(RenderOutcome::kTimeout, "the page did not finish loading in time");
}

}  // namespace tolvane::resolver::render
