// The one network path of the rendering browser, and of the page fetch where the HTTP client
// resolves names itself (WinHTTP): a forward proxy on loopback (absolute-form requests for
// http, CONNECT tunnels for https and WebSockets) that resolves names itself and connects only
// to names and addresses the resolver's guard allows, within a budget of requests and bytes,
// for the one client that knows its credentials.
#pragma once

#include <socket_headers.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "address/address_policy.h"

namespace tolvane::resolver {

// A name the proxy does not look up: requests for `host` on `port` go to `address` (a numeric
// address), which the guard still judges. Tests point names at their loopback origins so.
struct PinnedName {
  std::string host;  // as the request names it, compared without regard to case
  std::string port;
  std::string address;
};

struct GuardPolicy {
  // The service's rule for what may be reached; must outlive the proxy. None: nothing is.
  const AddressPolicy* addresses = nullptr;
  bool denyAll = false;  // a proxy that forwards nothing
  std::vector<PinnedName> pinned;
};

struct ProxyCaps {
  std::size_t maxRequests = 256;  // absolute-form requests and CONNECTs
  std::size_t maxBytes = 64 * 1024 * 1024;
  std::size_t maxBytesPerConnection = 16 * 1024 * 1024;
  std::size_t maxConnectionsAtOnce = 48;
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds idleTimeout{15000};
};

struct ProxyEvent {
  std::string request;  // "CONNECT host:port" or "GET http://..."
  bool forwarded = false;
  std::string why;       // for a refusal
  std::string endpoint;  // "host:port" asked for (host without brackets); empty if unparsable
};

using ProxyLog = std::function<void(const ProxyEvent&)>;

// True when the guard lets a connection to `address` through.
bool GuardAllows(const GuardPolicy& policy, const sockaddr* address, socklen_t length);

class GuardProxy {
 public:
  // Listens on 127.0.0.1 on an ephemeral port, served by one thread of its own named
  // `threadName`. Throws std::runtime_error when it cannot.
  GuardProxy(GuardPolicy policy, ProxyCaps caps, ProxyLog log,
             std::string_view threadName = "render-proxy");
  // Ends every connection at once and joins the thread.
  ~GuardProxy();
  GuardProxy(const GuardProxy&) = delete;
  GuardProxy& operator=(const GuardProxy&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::size_t Requests() const;

  // The Basic credentials every request must carry in Proxy-Authorization (a random password
  // per proxy, so per render): anyone else on the machine gets 407 and reaches nothing.
  [[nodiscard]] const std::string& User() const { return user_; }
  [[nodiscard]] const std::string& Password() const { return password_; }
  // The Proxy-Authorization value those make ("Basic ...").
  [[nodiscard]] const std::string& Authorization() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string user_;
  std::string password_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tolvane::resolver
