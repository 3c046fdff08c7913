#include "http/server.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
// clang-format on

#include "http/connection_registry.h"
#include "http/event_loops.h"
#include "http/host_names.h"
#include "http/listener.h"
#include "http/session.h"

namespace tolvane::resolver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace detail {
// The server's parts, and the order of their end: the event loops go first (their end
// destroys the last sessions, which use everything declared before them).
struct ServerImpl {
  ServerImpl(ResolveService& s, ServerOptions o, ServerSeams m)
      : service(s),
        options(std::move(o)),
        seams(m),
        registry(RegistryLimits{options.connections, options.connectionsPerAddress,
                                std::min(options.waitingPerClient, options.connectionsPerAddress)},
                 options.trustedProxies) {
    shared.service = &service;
    shared.options = &options;
    shared.seams = &seams;
    shared.hosts = &hosts;
    shared.registry = &registry;
    shared.activity = &activity;
    shared.stopping = &stopping;
  }

  bool Start(std::string* error);
  void Admit(tcp::socket socket, EventLoop& loop);
  void WatchIdle();
  void CloseListeners();
  void RequestStop();

  ResolveService& service;
  const ServerOptions options;
  const ServerSeams seams;
  HostNames hosts;
  ConnectionRegistry registry;
  RequestActivity activity;
  std::atomic<bool> stopping{false};
  std::atomic<bool> stoppedIdle{false};
  SessionShared shared;

  std::mutex stopMutex;
  std::condition_variable stopChanged;
  bool stopRequested = false;

  EventLoops loops;
  // The listening sockets and the idle watch live on the accepting loop.
  std::vector<std::unique_ptr<Listener>> listeners;
  asio::steady_timer idleTimer{loops.Accepting().io};
};
}  // namespace detail

namespace {

void Shed(Connection& connection) {
  connection.Shed();
}

void ForceClose(Connection& connection) {
  connection.ForceClose();
}

}  // namespace

void detail::ServerImpl::Admit(tcp::socket socket, EventLoop& loop) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) {
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  if (stopping.load()) {
    return;
  }
  std::string address = remote.address().to_string();
  std::shared_ptr<Connection> made;
  const auto admission = registry.Admit(
      address,
      [&](bool refusing) -> std::shared_ptr<Connection> {
        return std::make_shared<Session>(shared, loop, std::move(socket), address, refusing);
      },
      &made);
  if (admission != ConnectionRegistry::Admission::kDropped && made) {
    static_cast<Session&>(*made).Start();
  }
}

// Wakes when the idle time would be up since the last activity; stops the server when nothing
// has been in work since, else looks again then.
void detail::ServerImpl::WatchIdle() {
  const auto idle = options.exitAfterIdle;
  const Clock::time_point last{Clock::duration(activity.last.load())};
  idleTimer.expires_at(std::max(last + idle, Clock::now() + std::chrono::milliseconds(100)));
  idleTimer.async_wait([this, idle](boost::system::error_code ec) {
    if (ec || stopping.load()) {
      return;
    }
    const Clock::time_point since{Clock::duration(activity.last.load())};
    if (activity.inWork.load() == 0 && Clock::now() - since >= idle) {
      stoppedIdle = true;
      RequestStop();
      return;
    }
    WatchIdle();
  });
}

void detail::ServerImpl::RequestStop() {
  {
    std::lock_guard lock(stopMutex);
    stopRequested = true;
  }
  stopChanged.notify_all();
}

void detail::ServerImpl::CloseListeners() {
  for (const auto& listener : listeners) {
    listener->Close();
  }
  idleTimer.cancel();
}

// The names a request's Host may give, for every socket listened on, then the event threads,
// the accepting and the idle watch.
bool detail::ServerImpl::Start(std::string* error) {
  for (const auto& listener : listeners) {
    tcp::endpoint local;
    if (!listener->Local(local, error)) {
      listeners.clear();
      return false;
    }
    const std::string host = local.address().to_string();
    hosts.AddListening(local.address().is_v6() ? "[" + host + "]" : host, local.port());
  }
  for (const std::string& name : options.serverNames) {
    hosts.AddServerName(name);
  }
  if (!loops.Start(options.eventThreads, error)) {
    listeners.clear();
    return false;
  }
  asio::post(loops.Accepting().io, [this] {
    for (const auto& listener : listeners) {
      listener->Accept([this]() -> EventLoop& { return loops.Next(); },
                       [this](tcp::socket socket, EventLoop& loop) {
                         try {
                           Admit(std::move(socket), loop);
                         } catch (const std::exception&) {
                           // No memory for the connection: it is closed as it goes out of
                           // scope.
                         }
                       });
    }
    if (options.exitAfterIdle.count() > 0) {
      WatchIdle();
    }
  });
  return true;
}

ResolverServer::ResolverServer(ResolveService& service, ServerOptions options, ServerSeams seams)
    : impl_(std::make_unique<detail::ServerImpl>(service, std::move(options), seams)) {}

ResolverServer::~ResolverServer() {
  detail::ServerImpl& s = *impl_;
  if (!s.loops.Started()) {
    return;
  }
  // Run() was not called or did not finish: end without draining.
  s.stopping = true;
  s.registry.Close();
  asio::post(s.loops.Accepting().io, [&s] { s.CloseListeners(); });
  s.registry.ForEach(ForceClose);
  s.service.Shutdown();
  s.loops.Stop();
}

int ResolverServer::Bind(const std::string& host, int port, std::string* error) {
  detail::ServerImpl& s = *impl_;
  if (s.loops.Started()) {
    if (error != nullptr) {
      *error = "listening already";
    }
    return -1;
  }
  auto listener = std::make_unique<Listener>(s.loops.Accepting().io);
  if (!listener->Bind(host, port, error)) {
    return -1;
  }
  s.listeners.push_back(std::move(listener));
  if (!s.Start(error)) {
    return -1;
  }
  tcp::endpoint local;
  s.listeners.front()->Local(local, nullptr);
  return local.port();
}

bool ResolverServer::Adopt(const std::vector<int>& descriptors, std::string* error) {
  detail::ServerImpl& s = *impl_;
  const auto fail = [&](std::string why) {
    if (error != nullptr) {
      *error = std::move(why);
    }
    s.listeners.clear();
    return false;
  };
  if (descriptors.empty() || s.loops.Started()) {
    return fail("no socket");
  }
  for (const int fd : descriptors) {
    auto listener = std::make_unique<Listener>(s.loops.Accepting().io);
    std::string why;
    if (!listener->Adopt(fd, &why)) {
      return fail(std::move(why));
    }
    s.listeners.push_back(std::move(listener));
  }
  return s.Start(error);
}

std::vector<std::string> ResolverServer::Addresses() const {
  std::vector<std::string> addresses;
  for (const auto& listener : impl_->listeners) {
    tcp::endpoint local;
    if (!listener->Local(local, nullptr)) {
      continue;
    }
    const std::string host = local.address().to_string();
    addresses.push_back((local.address().is_v6() ? "[" + host + "]" : host) + ":" +
                        std::to_string(local.port()));
  }
  return addresses;
}

bool ResolverServer::StoppedIdle() const {
  return impl_->stoppedIdle.load();
}

bool ResolverServer::Run(std::chrono::milliseconds drain) {
  detail::ServerImpl& s = *impl_;
  {
    std::unique_lock lock(s.stopMutex);
    s.stopChanged.wait(lock, [&s] { return s.stopRequested; });
  }
  if (!s.loops.Started()) {
    return true;
  }
  s.stopping = true;
  s.registry.Close();
  asio::post(s.loops.Accepting().io, [&s] { s.CloseListeners(); });
  // Connections without a request in work (idle, or a head that never finished) go now;
  // those in work end after their answer.
  s.registry.ForEach(Shed);
  const bool drained = s.registry.WaitEmpty(drain);
  if (!drained) {
    s.registry.ForEach(ForceClose);
  }
  // The workers end their work (bounded by its deadline) before the event threads stop, so
  // that no answer is handed to a context that is gone.
  s.service.Shutdown();
  s.registry.WaitEmpty(std::chrono::seconds(5));
  s.loops.Stop();
  return drained;
}

void ResolverServer::Stop() {
  impl_->RequestStop();
}

}  // namespace tolvane::resolver
