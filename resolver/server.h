// The HTTP face of the resolver: /resolve (HTML), /api/resolve (JSON), /healthz and the
// poster, one log line per request on stderr.
#pragma once

#include <memory>
#include <string>

#include "resolve_service.h"

namespace httplib {
class Server;
}

namespace tolvane::resolver {

/// The longest request line taken (method, target and version).
inline constexpr std::size_t kMaxRequestLine = 8192;

class ResolverServer {
 public:
  /// `threads` connections are served at once; later ones wait in the queue.
  ResolverServer(ResolveService& service, std::size_t threads);
  ~ResolverServer();
  ResolverServer(const ResolverServer&) = delete;
  ResolverServer& operator=(const ResolverServer&) = delete;

  /// Binds `host`:`port` (0: an ephemeral port) and gives the port bound, or -1.
  int Bind(const std::string& host, int port);

  /// Serves until Stop(); then finishes the requests in flight and returns.
  void Run();

  /// Safe from any thread.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  ResolveService& service_;
};

}  // namespace tolvane::resolver
