/*
 * Runs a loopback HTTP proxy that opens upstream connections only to addresses the guard allows.
 * The acceptor thread gives each accepted client a thread of its own, where a Connection reads the
 * request head, parses the target, takes one unit of the request budget, connects and then relays
 * bytes until either side ends. Connections share the proxy's atomic counters, its policy and
 * caps, and the stop eventfd, which their polls watch beside their sockets. Shutdown has an order:
 * raise the eventfd, join the acceptor so that no worker can be added, then join the workers.
 */
#include "render/guard_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "url/url.h"

namespace tolvane::resolver::render {
namespace {

// Checked before each read, not after it, so a head can pass it by up to one chunk less a byte:
// 16383 bytes held plus 4096 read gives 20479.
constexpr std::size_t kMaxHead = 16 * 1024;

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

struct Target {
  std::string host;  // without brackets
  std::string port;
  std::string originForm;  // for a forwarded GET: path and query
};

// from_chars stops at the first non-digit, so the end check is what rejects "80x"; an empty string
// or "-1" fails to parse, and "70000" parses but is out of range.
bool ValidPort(std::string_view port) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  return error == std::errc{} && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// "host:port", "[v6]:port"; the host is what Chromium already canonicalized.
std::optional<Target> ParseAuthority(std::string_view authority, std::string_view defaultPort) {
  // Drops any user information. The last '@' counts, so "a@b@host:80" leaves "host:80".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  Target target;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    // For "[::1]:443" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // ":443" is left for the port.
    target.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.empty()) {
      target.port = std::string(defaultPort);
    } else if (authority.front() == ':') {
      target.port = std::string(authority.substr(1));
    } else {
      return std::nullopt;
    }
  } else {
    const auto colon = authority.rfind(':');
    // Without a colon the count is npos, which takes the whole string as the host.
    target.host = std::string(authority.substr(0, colon));
    target.port = colon == std::string_view::npos ? std::string(defaultPort)
                                                  : std::string(authority.substr(colon + 1));
  }
  if (target.host.empty() || !ValidPort(target.port)) {
    return std::nullopt;
  }
  // Only characters of host names and IP literals pass; ':' and '%' are there for IPv6 and its
  // zone ids. A NUL, for one, would cut the name short at c_str() in Connect, so the name looked
  // up would differ from the one logged.
  for (const char c : target.host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
    if (!ok) {
      return std::nullopt;
    }
  }
  return target;
}

std::optional<Target> ParseAbsolute(std::string_view url) {
  constexpr std::string_view kHttp = "http://";
  if (url.size() < kHttp.size()) {
    return std::nullopt;
  }
  std::string scheme(url.substr(0, kHttp.size()));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != kHttp) {
    return std::nullopt;
  }
  url.remove_prefix(kHttp.size());
  // The authority ends at the first of these, so an '@' or ':' in the path or query never reaches
  // ParseAuthority.
  const auto end = url.find_first_of("/?#");
  auto target = ParseAuthority(url.substr(0, end), "80");
  if (!target) {
    return std::nullopt;
  }
  std::string rest = end == std::string_view::npos ? "/" : std::string(url.substr(end));
  if (const auto hash = rest.find('#'); hash != std::string::npos) {
    rest.erase(hash);
  }
  if (rest.empty() || rest.front() != '/') {
    rest.insert(0, "/");
  }
  target->originForm = std::move(rest);
  return target;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE would by default end the whole process.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The send result is ignored because callers end the connection right after this.
void Answer(int fd, std::string_view status) {
  std::string response = "HTTP/1.1 ";
  response.append(status);
  response.append("\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  SendAll(fd, response);
}

// Waits for `fd` (and the stop eventfd); false on stop, time-out or error.
bool WaitFor(int fd, short events, int stopFd, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    const int n = poll(fds, 2, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Stop is looked at before the socket, so it wins when both are ready.
    if (n <= 0 || (fds[1].revents & POLLIN) != 0) {
      return false;
    }
    // poll reports hang-up and error unasked. They count as ready here, and the caller's next recv
    // or SO_ERROR query finds out what happened.
    return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

}  // namespace

// Refuses by default: denyAll overrides the address policy, and a null policy allows nothing.
bool GuardAllows(const GuardPolicy& policy, const sockaddr* address, socklen_t length) {
  if (policy.denyAll) {
    return false;
  }
  return policy.addresses != nullptr && policy.addresses->AllowsConnection(address, length);
}

// One client connection: its request head, the guarded upstream connection, the relay.
class Connection {
 public:
  Connection(GuardProxy& proxy, UniqueFd client) : proxy_(proxy), client_(std::move(client)) {}

  void Run() {
    std::string head;
    // ReadHead has already sent its own answer where one is due.
    if (!ReadHead(head)) {
      return;
    }
    const auto lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const auto space1 = line.find(' ');
    const auto space2 = line.find(' ', space1 == std::string::npos ? 0 : space1 + 1);
    if (space1 == std::string::npos || space2 == std::string::npos) {
      Answer(client_.Get(), "400 Bad Request");
      return;
    }
    const std::string method = line.substr(0, space1);
    const std::string uri = line.substr(space1 + 1, space2 - space1 - 1);
    ProxyEvent event;
    event.request = method + " " + uri;
    std::optional<Target> target =
        method == "CONNECT" ? ParseAuthority(uri, "443") : ParseAbsolute(uri);
    if (!target) {
      event.why = "not a proxy request the tier forwards";
      proxy_.Log(event);
      Answer(client_.Get(), "400 Bad Request");
      return;
    }
    // Set before the budget and guard checks so that their refusals carry it too: PageSession
    // collects the endpoints of refused events. Lower case gives a host one spelling there.
    event.endpoint = LowerAscii(target->host) + ":" + target->port;
    // Taken before connecting, so a request whose connection then fails has still used its unit;
    // one that did not parse has not.
    if (!proxy_.TakeRequest()) {
      event.why = "the render's request budget is spent";
      proxy_.Log(event);
      Answer(client_.Get(), "429 Too Many Requests");
      return;
    }
    std::string why;
    UniqueFd upstream = Connect(*target, why);
    if (!upstream.Valid()) {
      event.why = why;
      proxy_.Log(event);
      // The status depends on the wording set in Connect: "the guard refused the address" contains
      // "guard" and gives 403, the other reasons give 502. Keep that word when changing the
      // messages.
      Answer(client_.Get(),
             why.find("guard") != std::string::npos ? "403 Forbidden" : "502 Bad Gateway");
      return;
    }
    event.forwarded = true;
    proxy_.Log(event);
    // Bytes that came in the same reads as the head but lie past it: the start of a request body
    // or of the tunnel's data. They must go upstream before the relay starts, or they would be
    // lost.
    std::string leftover = head.substr(headEnd_);
    if (method == "CONNECT") {
      if (!SendAll(client_.Get(), "HTTP/1.1 200 Connection established\r\n\r\n")) {
        return;
      }
      if (!leftover.empty() && !SendAll(upstream.Get(), leftover)) {
        return;
      }
    } else {
      std::string forwarded = method + " " + target->originForm + " HTTP/1.1\r\n";
      forwarded += StripHopHeaders(head.substr(lineEnd + 2, headEnd_ - lineEnd - 2));
      forwarded += leftover;
      if (!SendAll(upstream.Get(), forwarded)) {
        return;
      }
    }
    Relay(upstream.Get());
  }

 private:
  bool ReadHead(std::string& head) {
    char chunk[4096];
    while (head.size() < kMaxHead) {
      if (!WaitFor(client_.Get(), POLLIN, proxy_.stop_.Get(), proxy_.caps_.idleTimeout)) {
        return false;
      }
      const ssize_t n = recv(client_.Get(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        return false;
      }
      head.append(chunk, static_cast<std::size_t>(n));
      // Searches the whole head again, so a terminator split between two reads is found.
      const auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        headEnd_ = end + 4;
        return true;
      }
    }
    Answer(client_.Get(), "431 Request Header Fields Too Large");
    return false;
  }

  // The header lines less those meant for the proxy; the upstream connection serves one
  // request and closes.
  static std::string StripHopHeaders(std::string_view lines) {
    std::string out;
    while (!lines.empty()) {
      const auto end = lines.find("\r\n");
      std::string_view header = lines.substr(0, end);
      lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
      // The blank line that ends the head is dropped here; the closing append puts it back after
      // the new Connection header.
      if (header.empty()) {
        continue;
      }
      std::string name(header.substr(0, header.find(':')));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (name == "proxy-connection" || name == "connection" || name == "keep-alive" ||
          name == "proxy-authorization") {
        continue;
      }
      out.append(header);
      out.append("\r\n");
    }
    out.append("Connection: close\r\n\r\n");
    return out;
  }

  // Resolves the host here (the browser has no name resolution of its own) and connects to
  // the first address the guard allows: the address judged is the address connected to.
  UniqueFd Connect(const Target& target, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    if (getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &raw) != 0 ||
        raw == nullptr) {
      why = "the host name could not be found";
      return {};
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
    bool refused = false;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
      // The check and connect below use the same entry; a second lookup of the name could return
      // another address. One refusal does not end the search.
      if (!GuardAllows(proxy_.policy_, entry->ai_addr, entry->ai_addrlen)) {
        refused = true;
        continue;
      }
      // Non-blocking, so that connect returns at once with EINPROGRESS and WaitFor can bound the
      // wait and notice stop.
      UniqueFd fd(socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd.Valid()) {
        continue;
      }
      if (connect(fd.Get(), entry->ai_addr, entry->ai_addrlen) != 0 && errno != EINPROGRESS) {
        continue;
      }
      if (!WaitFor(fd.Get(), POLLOUT, proxy_.stop_.Get(), proxy_.caps_.connectTimeout)) {
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      // A failed connect makes the socket writable too; only SO_ERROR tells the two apart.
      if (getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        continue;
      }
      // Back to blocking: SendAll treats EAGAIN as a failure, so a full send buffer would
      // otherwise cut the connection.
      const int flags = fcntl(fd.Get(), F_GETFL);
      fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    why = refused ? "the guard refused the address" : "no address of the host answered";
    return {};
  }

  // Copies both ways until end of stream or an error on either side, idle time-out, stop or a
  // spent byte cap. Only bytes from upstream are counted.
  void Relay(int upstream) {
    std::size_t down = 0;
    char buffer[65536];
    pollfd fds[3] = {
        {client_.Get(), POLLIN, 0}, {upstream, POLLIN, 0}, {proxy_.stop_.Get(), POLLIN, 0}};
    while (true) {
      const int n = poll(fds, 3, static_cast<int>(proxy_.caps_.idleTimeout.count()));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0 || fds[2].revents != 0) {
        return;
      }
      for (int side = 0; side < 2; ++side) {
        if (fds[side].revents == 0) {
          continue;
        }
        const ssize_t got = recv(fds[side].fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          return;
        }
        const auto bytes = static_cast<std::size_t>(got);
        if (side == 1) {
          down += bytes;
          // fetch_add returns the value before the addition, so bytes is added again to get this
          // thread's own total. The chunk that crosses a cap is counted but not passed on.
          const std::size_t total = proxy_.bytes_.fetch_add(bytes) + bytes;
          if (down > proxy_.caps_.maxBytesPerConnection || total > proxy_.caps_.maxBytes) {
            return;
          }
        }
        if (!SendAll(fds[1 - side].fd, std::string_view(buffer, bytes))) {
          return;
        }
      }
    }
  }

  // Outlives this object, because the proxy's destructor joins the connection threads.
  GuardProxy& proxy_;
  UniqueFd client_;
  std::size_t headEnd_ = 0;
};

GuardProxy::GuardProxy(GuardPolicy policy, ProxyCaps caps, ProxyLog log)
    : policy_(std::move(policy)), caps_(caps), log_(std::move(log)) {
  // Nobody reads this eventfd, so one write leaves it readable for every thread that polls it.
  stop_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  listener_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!stop_.Valid() || !listener_.Valid()) {
    throw std::system_error(errno, std::generic_category(), "the render proxy could not be set up");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_.Get(), 64) != 0 ||
      getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "the render proxy could not listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Started last, since the loop uses the sockets set up above.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

GuardProxy::~GuardProxy() {
  const std::uint64_t one = 1;
  static_cast<void>(write(stop_.Get(), &one, sizeof one));
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  Reap(true);
}

// Runs on the connection threads without a lock, so the hook may be called from several at once
// and must guard its own state.
void GuardProxy::Log(ProxyEvent event) {
  if (log_) {
    try {
      log_(event);
    } catch (...) {
      // A diagnostic hook must not end a connection thread.
    }
  }
}

bool GuardProxy::TakeRequest() {
  // The old value is compared: with a cap of 256, calls that see 0 to 255 pass and the 257th is
  // refused. Refused calls still raise the count that Requests() returns.
  return requests_.fetch_add(1) < caps_.maxRequests;
}

// Joins finished workers, or with all set every worker, waiting for those still running. Splicing
// moves list nodes without moving the Worker, so the reference a running thread holds stays valid.
// The joins come after the lock is released.
void GuardProxy::Reap(bool all) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done) {
        auto next = std::next(it);
        finished.splice(finished.end(), workers_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (Worker& worker : finished) {
    worker.thread.join();
  }
}

void GuardProxy::AcceptLoop() {
  while (true) {
    Reap(false);
    // At the connection cap the listener is polled for no events, as a waiting client would
    // otherwise wake poll again and again. The 50 ms time-out brings the loop back to see a freed
    // place; new clients wait in the listen backlog meanwhile.
    const bool room = active_.load() < caps_.maxConnectionsAtOnce;
    pollfd fds[2] = {{listener_.Get(), static_cast<short>(room ? POLLIN : 0), 0},
                     {stop_.Get(), POLLIN, 0}};
    const int n = poll(fds, 2, room ? -1 : 50);
    if (n < 0 && errno != EINTR) {
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return;
    }
    // Also reached when a signal interrupts poll: revents are still zero then.
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    UniqueFd client(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.Valid()) {
      continue;
    }
    const int on = 1;
    setsockopt(client.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex_);
    Worker& worker = workers_.emplace_back();
    // Raised before the thread starts, because the thread lowers it; the other order could wrap
    // the unsigned count below zero.
    ++active_;
    try {
      worker.thread = std::thread([this, &worker, fd = std::move(client)]() mutable {
        try {
          Connection(*this, std::move(fd)).Run();
        } catch (...) {
          // Out of memory in one connection ends that connection only.
        }
        // The Connection is already destroyed here, so its sockets are closed before its place is
        // free.
        --active_;
        worker.done = true;
      });
    } catch (...) {
      // The thread did not start, so nothing else will lower the count or mark this worker done;
      // both steps are undone here.
      --active_;
      workers_.pop_back();
    }
  }
}

}  // namespace tolvane::resolver::render
