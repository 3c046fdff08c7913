// One render's page: a fresh browser context behind a guarded proxy of its own with one blank
// page attached (prepared ahead of the render when the browser has time), then the render in
// it: the navigation, the watch of its network events and the probes of its players.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "address/address_policy.h"
#include "render/browser.h"
#include "proxy/guard_proxy.h"
#include "render/render.h"
#include "url/url.h"

namespace tolvane::resolver::render {

/// The browser of the moment and its browser-wide proxy, which forwards nothing: the browser's
/// own traffic (there should be none) has nowhere to go.
struct BrowserHandle {
  std::unique_ptr<GuardProxy> proxy;
  std::unique_ptr<Browser> browser;
};

/// The name the browser knows its proxies by; its host resolver maps this one name to loopback
/// and every other name (and address literal) to "not found".
inline constexpr char kProxyName[] = "tolvane-proxy.invalid";

/// What every page session of a renderer shares.
struct SessionSettings {
  const AddressPolicy* policy = nullptr;  ///< never null
  ProxyCaps caps;
  std::function<void(const RenderTraffic&)> traffic;
};

class PageSession {
 public:
  /// A new context, proxy and page in `handle`'s browser; nothing (and `why`) when the browser
  /// fails to make them by `deadline`.
  static std::unique_ptr<PageSession> Open(std::shared_ptr<BrowserHandle> handle,
                                           const SessionSettings& settings,
                                           Clock::time_point deadline, std::string& why);
  /// Disposes of the context: no cookies, storage or cache outlive the render.
  ~PageSession();
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  /// Loads `page` (without its fragment: the answer is shared by every fragment) and answers
  /// with what its main player plays, by `deadline`. Once per session.
  RenderResult Render(const Url& page, Clock::time_point deadline);

  [[nodiscard]] const std::shared_ptr<BrowserHandle>& Handle() const { return handle_; }

 private:
  struct Refused {
    std::mutex mutex;
    std::set<std::string> endpoints;
  };
  PageSession() = default;

  std::shared_ptr<BrowserHandle> handle_;  // the browser lives while its page does
  std::shared_ptr<Refused> refused_ = std::make_shared<Refused>();
  std::unique_ptr<GuardProxy> proxy_;  // ends after the context
  std::string contextId_;
  std::string session_;
  std::shared_ptr<Inbox> inbox_;
  std::chrono::milliseconds responseWait_{0};  // the proxy's idle limit
};

}  // namespace tolvane::resolver::render
