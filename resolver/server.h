// The HTTP face of the resolver: /resolve (HTML), /api/resolve (JSON), /healthz and the
// poster, one log line per request on stderr. GNU libmicrohttpd serves it: it hands over the
// request target exactly as received, which /resolve needs (the page address after "url=" may
// hold "?", "&" and "=", and cpp-httplib 0.11 refuses a target with a second "?").
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "resolve_service.h"

struct MHD_Daemon;

namespace tolvane::resolver {

/// The longest request line taken (method, target and version).
inline constexpr std::size_t kMaxRequestLine = 8192;

class ResolverServer {
 public:
  /// At most `connections` connections are served at once, each on its own thread.
  ResolverServer(ResolveService& service, std::size_t connections);
  ~ResolverServer();
  ResolverServer(const ResolverServer&) = delete;
  ResolverServer& operator=(const ResolverServer&) = delete;

  /// Starts listening on `host`:`port` (0: an ephemeral port) and gives the port bound, or -1.
  int Bind(const std::string& host, int port);

  /// Serves until Stop(); then takes no new connections, lets the requests in flight finish
  /// (for at most `drain`), and returns.
  void Run(std::chrono::milliseconds drain = std::chrono::seconds(60));

  /// Safe from any thread.
  void Stop();

  // For the daemon's callbacks.
  struct Request;
  ResolveService& Service() { return service_; }
  void Began();
  void Ended();

 private:
  ResolveService& service_;
  const std::size_t connections_;
  MHD_Daemon* daemon_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t inFlight_ = 0;
};

}  // namespace tolvane::resolver
