/*
 * Keeps the set of open connections with a count per client key, and decides who gives way when a
 * limit is reached. Admit registers a newcomer, CountUnder moves it to the client its request
 * names, and Unregister removes it; the three keep connections_, perClient_ and each connection's
 * key_ in step under one mutex. A connection chosen to give way is taken out of the books under
 * the lock and closed after it is released. A separate count limits each client's requests that
 * wait on uncached work.
 */
#include "http/connection_registry.h"

#include <vector>

namespace tolvane::resolver {
namespace {

// Connections turned away with an answer at once, beyond the connection limit; more are closed.
constexpr std::size_t kMaxRefusing = 64;

}  // namespace

ConnectionRegistry::ConnectionRegistry(RegistryLimits limits, const TrustedProxies& trusted)
    : limits_(limits), trusted_(trusted) {}

std::string ConnectionRegistry::KeyOf(const std::optional<IpAddress>& client,
                                      const std::string& text) {
  return client ? RateKey(*client) : text;
}

ConnectionRegistry::Admission ConnectionRegistry::Admit(
    const std::string& peer, const std::function<std::shared_ptr<Connection>(bool)>& make,
    std::shared_ptr<Connection>* made) {
  // A peer that does not parse as an address is counted under its own text.
  const auto address = ParseIpAddress(peer);
  // A trusted proxy's connections are counted by the client their requests name.
  std::string key = address && trusted_.Contains(*address) ? std::string() : KeyOf(address, peer);
  std::shared_ptr<Connection> victim;
  Admission admission = Admission::kAdmitted;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return Admission::kDropped;
    }
    const auto mine = key.empty() ? perClient_.end() : perClient_.find(key);
    // The newcomer is not counted yet, hence >=: with a limit of 256, the 257th connection needs
    // room. A full client share gives up one of its own connections, not another client's.
    const bool clientFull = mine != perClient_.end() && mine->second >= limits_.perClient;
    const bool serverFull = connections_.size() >= limits_.connections;
    if (clientFull || serverFull) {
      // Make room by closing what has waited longest without a request in work: an attacker
      // that holds connections open loses them, a newcomer with a request gets in.
      victim = OldestWaitingLocked(clientFull ? &key : nullptr, nullptr);
      if (victim) {
        UncountLocked(*victim);
        connections_.erase(victim.get());
      } else {
        // Every connection is in work: the newcomer is the one turned away, answered while
        // few are being turned away, else closed bare.
        if (refusing_.load() >= kMaxRefusing) {
          return Admission::kDropped;
        }
        // A refused connection is never registered, so Unregister does nothing for it;
        // RefusingEnded must give this place back.
        ++refusing_;
        admission = Admission::kRefusing;
      }
    }
    *made = make(admission == Admission::kRefusing);
    if (admission == Admission::kAdmitted) {
      connections_.emplace(made->get(), *made);
      (*made)->registered_ = true;
      CountLocked(**made, std::move(key));
    }
  }
  if (victim) {
    // Outside the lock, so that an Unregister that follows from it can take mutex_.
    victim->Shed();
  }
  return admission;
}

void ConnectionRegistry::CountUnder(Connection& connection, const std::string& client) {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(mutex_);
    // A connection already shed or never admitted has registered_ false and must not enter the
    // counts again.
    if (!connection.registered_ || connection.key_ == client) {
      return;
    }
    UncountLocked(connection);
    CountLocked(connection, client);
    // The connection is already counted here, hence > and not >=. If all the client's others are
    // busy there is no victim, and it stays over its share.
    if (perClient_[client] > limits_.perClient) {
      victim = OldestWaitingLocked(&client, &connection);
      if (victim) {
        UncountLocked(*victim);
        connections_.erase(victim.get());
        victim->registered_ = false;
      }
    }
  }
  if (victim) {
    victim->Shed();
  }
}

void ConnectionRegistry::CountLocked(Connection& connection, std::string key) {
  connection.key_ = std::move(key);
  if (!connection.key_.empty()) {
    ++perClient_[connection.key_];
  }
}

void ConnectionRegistry::UncountLocked(Connection& connection) {
  if (connection.key_.empty()) {
    return;
  }
  if (const auto found = perClient_.find(connection.key_); found != perClient_.end()) {
    if (--found->second == 0) {
      // Dropping entries at zero keeps the map from growing with every client ever seen.
      perClient_.erase(found);
    }
  }
  // With the key empty, a second call changes nothing.
  connection.key_.clear();
}

void ConnectionRegistry::Unregister(Connection& connection) {
  std::lock_guard lock(mutex_);
  if (!connection.registered_) {
    return;
  }
  connection.registered_ = false;
  UncountLocked(connection);
  connections_.erase(&connection);
  if (connections_.empty()) {
    emptied_.notify_all();
  }
}

// Returns null when every match is busy or gone. It clears registered_ on its choice, which turns
// a later Unregister into a no-op, so the caller must uncount and erase the connection itself.
std::shared_ptr<Connection> ConnectionRegistry::OldestWaitingLocked(const std::string* key,
                                                                    const Connection* besides) {
  std::shared_ptr<Connection> oldest;
  Connection::Clock::rep since = 0;
  for (const auto& [raw, weak] : connections_) {
    if (raw == besides || (key != nullptr && raw->key_ != *key)) {
      continue;
    }
    if (raw->CurrentPhase() == Phase::kBusy) {
      continue;  // a request in work is never shed for a newcomer
    }
    auto candidate = weak.lock();
    if (!candidate) {
      continue;
    }
    // Since is the time of the last Mark, so the smallest value has been in its phase longest.
    if (!oldest || candidate->Since() < since) {
      since = candidate->Since();
      oldest = std::move(candidate);
    }
  }
  if (oldest) {
    oldest->registered_ = false;
  }
  return oldest;
}

bool ConnectionRegistry::BeginWaiting(const std::string& client) {
  std::lock_guard lock(mutex_);
  std::size_t& waiting = waiting_[client];
  if (waiting >= limits_.waitingPerClient) {
    // The lookup above creates an entry at 0; with a limit of 0 it would stay behind.
    if (waiting == 0) {
      waiting_.erase(client);
    }
    return false;
  }
  ++waiting;
  return true;
}

// Call once for each BeginWaiting that returned true.
void ConnectionRegistry::EndWaiting(const std::string& client) {
  std::lock_guard lock(mutex_);
  if (const auto found = waiting_.find(client); found != waiting_.end()) {
    if (--found->second == 0) {
      waiting_.erase(found);
    }
  }
}

void ConnectionRegistry::ForEach(const std::function<void(Connection&)>& action) {
  // Holding shared pointers keeps the connections alive while action runs, and action may itself
  // call Unregister.
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mutex_);
    all.reserve(connections_.size());
    for (const auto& [raw, weak] : connections_) {
      if (auto connection = weak.lock()) {
        all.push_back(std::move(connection));
      }
    }
  }
  for (const auto& connection : all) {
    action(*connection);
  }
}

bool ConnectionRegistry::WaitEmpty(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  return emptied_.wait_for(lock, patience, [this] { return connections_.empty(); });
}

// Call before WaitEmpty, or new arrivals can keep the registry from emptying. Connections already
// open are left alone.
void ConnectionRegistry::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace tolvane::resolver
