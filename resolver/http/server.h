// The HTTP face of the resolver: /resolve (HTML), /api/resolve (JSON), /healthz and the
// poster, one log line per request on stderr. HTTP/1.1 with keep-alive and pipelining over
// Boost.Beast's parser and Boost.Asio: the request target reaches the routes byte for byte
// (the page address after "url=" may hold "?", "&" and "="), and the server keeps the
// connections under its own rules:
//
// - the whole request head must arrive within `headTimeout` (from the connection, or from
//   its first byte on a kept-alive connection), an idle kept-alive connection is closed after
//   `idleTimeout`;
// - one client holds at most `connectionsPerAddress` connections (the client as the rate
//   limit sees it: behind a trusted proxy, the one its X-Forwarded-For names, once a request
//   head has named it), and a full server (or client share) closes the connection that has
//   waited longest without a request in work (idle, or still sending its head) to admit the
//   newcomer; a newcomer that finds every connection in work is still served /healthz, the
//   poster and cached answers (they cost no worker), and is answered 503 for the rest;
// - one client has at most `waitingPerClient` requests waiting on uncached work at once, and
//   is answered 429 with Retry-After over it;
// - a request that has come through this service already (Via or CDN-Loop naming
//   address/service_loop.h's token) is answered 508;
// - a few event threads serve every connection; cached answers are written on them at once,
//   and uncached work goes to the service's bounded queue and workers, its connection holding
//   no thread while it waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "http/router.h"  // kMaxRequestLine
#include "limits/client_address.h"
#include "limits/rate_limiter.h"
#include "metrics/resolver_metrics.h"
#include "service/resolve_service.h"

namespace tolvane::resolver {
namespace detail {
struct ServerImpl;
}

struct ServerOptions {
  std::size_t connections = 1024;           ///< open at once
  std::size_t connectionsPerAddress = 256;  ///< open at once from one client
  /// Requests of one client waiting on uncached work at once (at most connectionsPerAddress).
  std::size_t waitingPerClient = 16;
  std::chrono::milliseconds headTimeout{10000};
  std::chrono::milliseconds idleTimeout{30000};  ///< between requests on one connection
  std::chrono::milliseconds writeTimeout{30000};
  /// Host names (NAME or NAME:PORT) the service is reached by, besides the listen address,
  /// localhost, 127.0.0.1 and [::1] with the port bound; a request naming any other is 421.
  std::vector<std::string> serverNames;
  unsigned eventThreads = 0;  ///< 0: by the number of cores
  /// Proxies whose X-Forwarded-For names the client (see ClientAddress); none: the peer is.
  TrustedProxies trustedProxies;
  /// Stop by itself once no request has arrived nor been in work for this long (Run returns
  /// as after Stop, and StoppedIdle() says why); 0: never.
  std::chrono::milliseconds exitAfterIdle{0};
};

/// What the server counts with; each may be missing.
struct ServerSeams {
  /// Uncached work per client: a request whose page is neither cached in memory nor being
  /// resolved here takes a slot, and without one it is answered 429 with Retry-After.
  RateLimiter* limiter = nullptr;
  /// Counts requests by route and status, and serves GET /metrics. Without it /metrics is 404.
  metrics::ResolverMetrics* metrics = nullptr;
};

class ResolverServer {
 public:
  /// `seams` must outlive the server.
  ResolverServer(ResolveService& service, ServerOptions options, ServerSeams seams = {});
  ~ResolverServer();
  ResolverServer(const ResolverServer&) = delete;
  ResolverServer& operator=(const ResolverServer&) = delete;

  /// Starts listening on `host`:`port` (0: an ephemeral port) and gives the port bound, or -1
  /// with the system's reason in `error`.
  int Bind(const std::string& host, int port, std::string* error = nullptr);

  /// Serves on listening TCP sockets handed over by the caller (systemd's socket activation)
  /// instead of binding one; the server owns them from now on (it closes those it took when it
  /// fails). False with
  /// the reason in `error` when one is no listening IPv4 or IPv6 TCP socket. A request's Host
  /// may name any of their addresses, as with Bind.
  bool Adopt(const std::vector<int>& descriptors, std::string* error = nullptr);

  /// "HOST:PORT" ("[V6]:PORT") of each socket listened on.
  [[nodiscard]] std::vector<std::string> Addresses() const;

  /// True when Run returned because the server had been idle for ServerOptions::exitAfterIdle.
  [[nodiscard]] bool StoppedIdle() const;

  /// Serves until Stop(); then takes no new connections, closes those without a request in
  /// work, lets the requests in work finish (for at most `drain`), stops the service's
  /// workers and joins every thread. False when some requests were still in work after
  /// `drain` (their connections are closed).
  bool Run(std::chrono::milliseconds drain = std::chrono::seconds(60));

  /// Safe from any thread (main stops the server from the housekeeping thread on SIGTERM).
  void Stop();

 private:
  std::unique_ptr<detail::ServerImpl> impl_;
};

}  // namespace tolvane::resolver
