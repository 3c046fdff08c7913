// The one network path of the rendering browser: a forward proxy on loopback (absolute-form
// GET for http, CONNECT tunnels for https and WebSockets) that resolves names itself and
// connects only to addresses the resolver's guard allows, within a budget of requests and
// bytes.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "address/address_policy.h"
#include "render/unique_fd.h"

namespace tolvane::resolver::render {

struct GuardPolicy {
  // The service's rule for what may be reached; must outlive the proxy. None: nothing is.
  const AddressPolicy* addresses = nullptr;
  bool denyAll = false;  // a proxy that forwards nothing
};

struct ProxyCaps {
  std::size_t maxRequests = 256;  // connections and forwarded requests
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
  // Listens on 127.0.0.1 on an ephemeral port. Throws std::runtime_error when it cannot.
  GuardProxy(GuardPolicy policy, ProxyCaps caps, ProxyLog log);
  // Ends every connection at once and joins the threads.
  ~GuardProxy();
  GuardProxy(const GuardProxy&) = delete;
  GuardProxy& operator=(const GuardProxy&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::size_t Requests() const { return requests_.load(); }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Serve(UniqueFd client);
  void Reap(bool all);
  void Log(ProxyEvent event);
  bool TakeRequest();

  GuardPolicy policy_;
  ProxyCaps caps_;
  ProxyLog log_;
  UniqueFd listener_;
  UniqueFd stop_;  // eventfd: readable once the proxy is closing
  int port_ = 0;
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> active_{0};
  std::mutex mutex_;
  std::list<Worker> workers_;
  std::thread acceptor_;

  friend class Connection;
};

}  // namespace tolvane::resolver::render
