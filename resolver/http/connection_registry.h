// The open connections, counted per client, and who is closed to admit a newcomer.
//
// A connection is counted under its peer's key from its arrival and under its client's once a
// request head names the client (a trusted proxy's X-Forwarded-For): behind a proxy every peer
// is the proxy, and counting it would make one client's share the whole instance's. A trusted
// proxy's own connections count toward the server's total only until then.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "limits/client_address.h"

namespace tolvane::resolver {

/// Where a connection is in its life, for shedding.
enum class Phase : int {
  kIdle,  ///< between requests, nothing received yet
  kHead,  ///< receiving a request head
  kBusy,  ///< a request in work: resolving or writing its answer
};

/// What the registry knows of a connection; the session is one.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Connection() = default;
  /// Closes the connection unless a request is in work, which then ends it when answered.
  /// Safe from any thread.
  virtual void Shed() = 0;
  /// Closes the connection now. Safe from any thread.
  virtual void ForceClose() = 0;

  [[nodiscard]] Phase CurrentPhase() const { return static_cast<Phase>(phase_.load()); }
  [[nodiscard]] Clock::rep Since() const { return since_.load(); }
  void Mark(Phase phase) {
    phase_.store(static_cast<int>(phase));
    since_.store(Clock::now().time_since_epoch().count());
  }

 private:
  friend class ConnectionRegistry;
  std::atomic<int> phase_{static_cast<int>(Phase::kHead)};
  std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};
  // Guarded by the registry's mutex.
  bool registered_ = false;
  std::string key_;  // the client counted; empty: not counted per client
};

struct RegistryLimits {
  std::size_t connections = 1024;     ///< open at once
  std::size_t perClient = 256;        ///< open at once under one client's key
  std::size_t waitingPerClient = 16;  ///< requests of one client waiting on uncached work
};

class ConnectionRegistry {
 public:
  /// `trusted` must outlive the registry.
  ConnectionRegistry(RegistryLimits limits, const TrustedProxies& trusted);

  /// The key connections and waiting work are counted under: RateKey of the address, or the
  /// text itself when it is no address.
  static std::string KeyOf(const std::optional<IpAddress>& client, const std::string& text);

  enum class Admission {
    kAdmitted,  ///< counted; it may go on
    kRefusing,  ///< not counted: it may be answered with what costs no worker, then closed
    kDropped,   ///< neither: close it
  };
  /// Admits a connection from `peer`, made by `make` under the registry's lock (with whether
  /// it is refused). A full server, or a full share of the peer's key, makes room by shedding
  /// the connection that has waited longest without a request in work; when every one is in
  /// work, the newcomer is refused (a bounded number at once, the rest dropped).
  Admission Admit(const std::string& peer,
                  const std::function<std::shared_ptr<Connection>(bool refusing)>& make,
                  std::shared_ptr<Connection>* made);

  /// The connection's request named `client`: it counts under that key from now on, and if
  /// that client is over its share, its longest waiting other connection is shed.
  void CountUnder(Connection& connection, const std::string& client);

  /// Forgets a connection (idempotent).
  void Unregister(Connection& connection);
  /// A refused connection ended.
  void RefusingEnded() { --refusing_; }

  /// A request of `client` begins to wait on uncached work: false (and nothing counted) when
  /// the client has its share waiting already.
  bool BeginWaiting(const std::string& client);
  void EndWaiting(const std::string& client);

  /// Calls `action` with every registered connection, outside the lock.
  void ForEach(const std::function<void(Connection&)>& action);
  /// Waits until no connection is registered, for at most `patience`; true when none is.
  bool WaitEmpty(std::chrono::milliseconds patience);
  /// Takes no connection from now on.
  void Close();

 private:
  std::shared_ptr<Connection> OldestWaitingLocked(const std::string* key,
                                                  const Connection* besides);
  void CountLocked(Connection& connection, std::string key);
  void UncountLocked(Connection& connection);

  const RegistryLimits limits_;
  const TrustedProxies& trusted_;
  std::mutex mutex_;
  std::condition_variable emptied_;
  bool closed_ = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
  std::unordered_map<std::string, std::size_t> perClient_;
  std::unordered_map<std::string, std::size_t> waiting_;
  std::atomic<std::size_t> refusing_{0};
};

}  // namespace tolvane::resolver
