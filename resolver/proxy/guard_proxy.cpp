/*
 * Runs a small HTTP proxy on one io thread. State accepts client sockets and turns each into a
 * ProxyConnection, which stays alive through the shared pointers its pending handlers hold. A
 * connection checks its request in a fixed order (credentials, target, request budget, name rule),
 * then resolves, judges the addresses and connects, and ends up either relaying a tunnel both ways
 * or forwarding one rewritten request. Budgets and the count of open connections live in State and
 * span the connections. GuardProxy opens the listener before its thread starts, and its destructor
 * posts the stop to that thread and waits for it.
 */
#include "proxy/guard_proxy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <cstring>
#include <list>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/random_bytes.h"
#include "platform/thread_name.h"
#include "url/url.h"

namespace tolvane::resolver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Given to the header parser as its limit; a longer head is answered with 431.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kRelayChunk = 64 * 1024;
// After an error answer, what of the rest of the client's request is read (and dropped) so
// that closing does not reset the connection before the answer is read.
constexpr std::size_t kDrainBytes = 64 * 1024;
// Armed once when draining starts and not renewed by later reads, so it bounds the whole drain.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr char kUser[] = "tolvane";
constexpr char kRealm[] = "tolvane-render";

// What a request asks for, once checked: the host has passed the character test and the port is a
// decimal number from 1 to 65535. For a CONNECT, originForm stays empty.
struct Target {
  std::string host;  // without brackets
  std::string port;
  std::string originForm;  // for a forwarded GET: path and query
};

// The whole text must be digits: "443x" stops short of the end, "" and "-1" do not parse as
// unsigned, and "70000" parses but is out of range.
bool ValidPort(std::string_view port) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  return error == std::errc{} && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// "host:port", "[v6]:port"; the host is what Chromium already canonicalized.
std::optional<Target> ParseAuthority(std::string_view authority, std::string_view defaultPort) {
  // Anything up to the last '@' is user information, so "a@b@host:80" is judged and connected as
  // "host:80".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  Target target;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    // For "[::1]:443" the bracket closes at index 4, so three characters from index 1 give "::1",
    // and ":443" is left for the port. "[]" gives an empty host, which is refused below.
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
    // Without a colon the position is npos, which makes substr take the whole text as host and
    // selects the default port. "host:" yields an empty port and is refused by ValidPort.
    const auto colon = authority.rfind(':');
    target.host = std::string(authority.substr(0, colon));
    target.port = colon == std::string_view::npos ? std::string(defaultPort)
                                                  : std::string(authority.substr(colon + 1));
  }
  if (target.host.empty() || !ValidPort(target.port)) {
    return std::nullopt;
  }
  // The colon has to pass because IPv6 hosts arrive here without their brackets. Spaces, slashes,
  // control characters and bytes outside ASCII end the parse.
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

// Packs three bytes into 24 bits and writes them as four digits of six bits: "Man" becomes "TWFu".
// Left-over bytes are padded with '=' to a group of four: "Ma" gives "TWE=" and "M" gives "TQ==".
std::string Base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as an addition because size() is unsigned: size() - 2 would wrap round for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(in[i]) << 16) |
                   (static_cast<unsigned char>(in[i + 1]) << 8) |
                   static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += kDigits[n & 63];
  }
  if (i + 1 == in.size()) {
    const auto n = static_cast<unsigned char>(in[i]) << 16;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const auto n =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// 128 random bits as hex, from the system's generator.
std::string RandomToken() {
  // Gives 32 hex digits, two per byte (0xa7 becomes "a7"). When the generator fails the exception
  // leaves GuardProxy's constructor before a socket is opened, so no proxy runs without a random
  // password.
  std::array<unsigned char, 16> bytes{};
  try {
    FillRandomBytes(bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the render proxy could not draw its password: ") +
                             e.what());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// The host as a URL writes it: an IPv6 literal in brackets.
std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Compares without stopping at the first difference: the time taken says nothing of the
// password.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Each differing bit is collected and none is cleared again, so diff ends at zero just when
    // all bytes match.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

// Refuses by default: denyAll wins over everything, and a policy without an address rule lets
// nothing through. Judge asks this for looked-up and pinned endpoints alike.
bool GuardAllows(const GuardPolicy& policy, const sockaddr* address, socklen_t length) {
  if (policy.denyAll) {
    return false;
  }
  return policy.addresses != nullptr && policy.addresses->AllowsConnection(address, length);
}

// Shared by GuardProxy and the io thread's function, so it outlives the running loop. Connections
// refer to it by plain reference, which holds because the handlers that own them belong to its io
// context.
struct GuardProxy::State {
  State(GuardPolicy p, ProxyCaps c, ProxyLog l, std::string credentials)
      : policy(std::move(p)), caps(c), log(std::move(l)), authorization(std::move(credentials)) {}

  // Runs the hook on the io thread, so a slow hook holds up every connection.
  void Log(const ProxyEvent& event) {
    if (log) {
      try {
        log(event);
      } catch (...) {
        // A diagnostic hook must not end a connection.
      }
    }
  }
  // fetch_add returns the count before this request: with maxRequests at 2 the calls see 0, 1 and
  // 2, and the third is refused. Refused requests are counted as well, so the count can pass the
  // cap.
  bool TakeRequest() { return requests.fetch_add(1) < caps.maxRequests; }
  void Accept();
  void Released();
  void Stop();

  GuardPolicy policy;
  ProxyCaps caps;
  ProxyLog log;
  const std::string authorization;  // the Proxy-Authorization value a request must carry
  // Atomic because Requests() may read it from another thread while the io thread counts.
  std::atomic<std::size_t> requests{0};
  std::size_t bytes = 0;   // from upstream, every connection (the io thread only)
  std::size_t active = 0;  // connections open (the io thread only)
  // True while an accept is pending. Both the accept handler and Released() call Accept(), and
  // this keeps them from starting two at once.
  bool accepting = false;
  bool stopping = false;
  // Weak, so the list does not keep finished connections alive; it exists for Stop() to find the
  // open ones.
  std::list<std::weak_ptr<class ProxyConnection>> connections;
  // Last, so first to go: the connections its handlers hold end while the rest is there.
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

// One client connection: its request head, the guarded upstream connection, the relay. Every
// step runs on the proxy's io thread.
class ProxyConnection : public std::enable_shared_from_this<ProxyConnection> {
 public:
  // Has to be made with make_shared. Start() is a separate step because shared_from_this() does
  // not work until the constructor has returned and a shared_ptr owns the object.
  ProxyConnection(GuardProxy::State& state, tcp::socket client)
      : state_(state),
        client_(std::move(client)),
        upstream_(state.io),
        resolver_(state.io),
        timer_(state.io) {}
  // Gives the connection's slot back and may start the next accept. It runs when the last handler
  // holding the object is gone, which can be some time after Close().
  ~ProxyConnection() { state_.Released(); }
  ProxyConnection(const ProxyConnection&) = delete;
  ProxyConnection& operator=(const ProxyConnection&) = delete;

  void Start() {
    head_.emplace();
    head_->header_limit(kMaxHead);
    // One deadline for the whole head: pieces that trickle in do not renew it.
    Arm(state_.caps.idleTimeout);
    http::async_read_header(
        client_, buffer_, *head_,
        [self = shared_from_this()](error_code error, std::size_t) { self->OnHead(error); });
  }

  // Can be called repeatedly, and is, since each aborted handler calls it again. Closing makes the
  // pending operations finish with an error, which releases their references and lets the object
  // be destroyed.
  void Close() {
    if (closed_) {
      return;
    }
    // Handlers test this flag besides their error code, because one that had already succeeded and
    // was queued when Close() ran still arrives without an error.
    closed_ = true;
    error_code ignored;
    timer_.cancel();
    resolver_.cancel();
    client_.shutdown(tcp::socket::shutdown_both, ignored);
    client_.close(ignored);
    upstream_.close(ignored);
  }

 private:
  // Restarts the one timer all phases share. Setting a new expiry cancels the previous wait, whose
  // handler then gets an error and does nothing. The weak pointer keeps a running timer from
  // holding a finished connection in memory.
  void Arm(std::chrono::milliseconds timeout) {
    timer_.expires_after(timeout);
    timer_.async_wait([weak = weak_from_this()](error_code error) {
      if (auto self = weak.lock(); self && !error) {
        self->Close();
      }
    });
  }

  // Decides what becomes of the request. Each check returns on refusal, so a later one can rely on
  // those before it; in particular target_ is set from the budget check onwards.
  void OnHead(error_code error) {
    if (closed_) {
      return;
    }
    if (error == http::error::header_limit) {
      Refuse("431 Request Header Fields Too Large");
      return;
    }
    // The client has gone or the socket was closed, so there is nobody to answer.
    if (error == http::error::end_of_stream || error == asio::error::eof ||
        error == asio::error::operation_aborted || error == asio::error::connection_reset) {
      Close();
      return;
    }
    if (error) {
      Refuse("400 Bad Request");
      return;
    }
    const auto& request = head_->get();
    const bool connect = request.method() == http::verb::connect;
    const std::string uri(request.target());
    event_.request = std::string(request.method_string()) + " " + uri;
    const auto credentials = request[http::field::proxy_authorization];
    // Checked before anything else, so a request without credentials costs no budget and starts no
    // lookup. The whole header value is compared, "Basic " included; a missing header reads as
    // empty text and fails on its length.
    if (!SameText(std::string_view(credentials.data(), credentials.size()), state_.authorization)) {
      // Not logged under its endpoint: the browser's own first try of every tunnel comes
      // without credentials, and is no refusal of the address.
      event_.why = "no credentials of this proxy";
      state_.Log(event_);
      Refuse("407 Proxy Authentication Required",
             std::string("Proxy-Authenticate: Basic realm=\"") + kRealm + "\"\r\n");
      return;
    }
    // A CONNECT names only an endpoint, by default on port 443. Any other method needs an absolute
    // http URL.
    target_ = connect ? ParseAuthority(uri, "443") : ParseAbsolute(uri);
    if (!target_) {
      event_.why = "not a proxy request the tier forwards";
      state_.Log(event_);
      Refuse("400 Bad Request");
      return;
    }
    connect_ = connect;
    event_.endpoint = LowerAscii(target_->host) + ":" + target_->port;
    // Taken before the guard is asked, so requests for refused names use up budget too.
    if (!state_.TakeRequest()) {
      Fail("the render's request budget is spent", "429 Too Many Requests");
      return;
    }
    // Comes before the lookup, so a refused name causes no DNS query. The brackets ParseAuthority
    // took off an IPv6 host are put back for this check.
    if (state_.policy.denyAll || state_.policy.addresses == nullptr ||
        !state_.policy.addresses->AllowsHost(UrlHost(target_->host))) {
      Fail("the guard refused the name", "403 Forbidden");
      return;
    }
    // Bytes after a CONNECT head are tunnel data rather than a body, so a CONNECT skips this step
    // even if it carries a length.
    if (!connect_ && (request.chunked() || request.has_content_length())) {
      ReadBody();
      return;
    }
    Resolve();
  }

  // The request's body, whole: the upstream connection is made only for a request the proxy
  // has read, and a request is never passed on in part.
  void ReadBody() {
    // The new parser carries on from the parsed head, while buffer_ may already hold the first
    // bytes of the body. From here on head_ is spent, and Forward() takes the request from body_.
    body_.emplace(std::move(*head_));
    body_->body_limit(state_.caps.maxBytesPerConnection);
    Arm(state_.caps.idleTimeout);
    http::async_read(client_, buffer_, *body_,
                     [self = shared_from_this()](error_code error, std::size_t) {
                       if (self->closed_) {
                         return;
                       }
                       if (error == http::error::body_limit) {
                         self->Fail("the request's body is over the cap", "413 Content Too Large");
                       } else if (error) {
                         self->Close();
                       } else {
                         self->Resolve();
                       }
                     });
  }

  // Resolves the host here (the browser has no name resolution of its own) and connects to
  // the first address the guard allows: the address judged is the address connected to.
  void Resolve() {
    Arm(state_.caps.connectTimeout);
    if (const auto pinned = PinnedEndpoint()) {
      Judge({*pinned});
      return;
    }
    // The port is known to be a number, so numeric_service spares a search for a service name.
    resolver_.async_resolve(
        target_->host, target_->port, tcp::resolver::numeric_service,
        [self = shared_from_this()](error_code error, const tcp::resolver::results_type& found) {
          if (self->closed_) {
            return;
          }
          if (error || found.empty()) {
            self->Fail("the host name could not be found", "502 Bad Gateway");
            return;
          }
          std::vector<tcp::endpoint> endpoints;
          for (const auto& entry : found) {
            endpoints.push_back(entry.endpoint());
          }
          self->Judge(endpoints);
        });
  }

  // The address a pinned name stands for, when the request names one.
  [[nodiscard]] std::optional<tcp::endpoint> PinnedEndpoint() const {
    // The first pin with the same host and port decides. Ports are compared as text, so "080" does
    // not match a pin for "80". If that pin's address is unreadable, Resolve() goes on to an
    // ordinary lookup.
    const std::string host = LowerAscii(target_->host);
    for (const PinnedName& pin : state_.policy.pinned) {
      if (LowerAscii(pin.host) != host || pin.port != target_->port) {
        continue;
      }
      error_code bad;
      const auto address = asio::ip::make_address(pin.address, bad);
      if (bad) {
        return std::nullopt;  // a pin that names no address pins nothing
      }
      unsigned short port = 0;
      // The result needs no check: the text equals target_->port, which ValidPort has accepted, so
      // it fits an unsigned short.
      std::from_chars(pin.port.data(), pin.port.data() + pin.port.size(), port);
      return tcp::endpoint(address, port);
    }
    return std::nullopt;
  }

  // Keeps the allowed addresses in the order found and drops the others. With one refused and one
  // allowed address the connection goes to the allowed one; 403 is answered only when none is left
  // and at least one was refused.
  void Judge(const std::vector<tcp::endpoint>& found) {
    bool refused = false;
    for (const tcp::endpoint& endpoint : found) {
      if (GuardAllows(state_.policy, endpoint.data(), static_cast<socklen_t>(endpoint.size()))) {
        candidates_.push_back(endpoint);
      } else {
        refused = true;
      }
    }
    if (candidates_.empty()) {
      Fail(refused ? "the guard refused the address" : "no address of the host answered",
           refused ? "403 Forbidden" : "502 Bad Gateway");
      return;
    }
    ConnectNext();
  }

  // Tries one candidate per call and is called again from the handler when an attempt fails. next_
  // moves on before the attempt starts, so no address is tried twice.
  void ConnectNext() {
    if (next_ >= candidates_.size()) {
      Fail("no address of the host answered", "502 Bad Gateway");
      return;
    }
    error_code ignored;
    // A failed attempt leaves the socket open for its address family. Closed, it is reopened by
    // async_connect for the next candidate, which may be IPv4 after IPv6.
    upstream_.close(ignored);
    Arm(state_.caps.connectTimeout);
    upstream_.async_connect(candidates_[next_++], [self = shared_from_this()](error_code error) {
      if (self->closed_) {
        return;
      }
      if (error) {
        self->ConnectNext();
        return;
      }
      self->Connected();
    });
  }

  void Connected() {
    event_.forwarded = true;
    state_.Log(event_);
    error_code ignored;
    upstream_.set_option(tcp::no_delay(true), ignored);
    Arm(state_.caps.idleTimeout);
    if (connect_) {
      // What the client sent after its head belongs to the tunnel.
      const auto leftover = buffer_.data();
      // A client may send its first tunnel bytes together with the CONNECT head, and the header
      // read leaves them in buffer_. They are kept in out_, which has to stay unchanged until they
      // are written upstream.
      out_.assign(static_cast<const char*>(leftover.data()), leftover.size());
      buffer_.consume(buffer_.size());
      asio::async_write(client_, asio::buffer(kEstablished),
                        [self = shared_from_this()](error_code error, std::size_t) {
                          if (self->closed_ || error) {
                            self->Close();
                            return;
                          }
                          self->WriteUpstreamThenRelay();
                        });
      return;
    }
    Forward();
  }

  // The early bytes go out before Up() starts reading; otherwise later client data could overtake
  // them or mix with them on the socket.
  void WriteUpstreamThenRelay() {
    if (out_.empty()) {
      Relay();
      return;
    }
    asio::async_write(upstream_, asio::buffer(out_),
                      [self = shared_from_this()](error_code error, std::size_t) {
                        if (self->closed_ || error) {
                          self->Close();
                          return;
                        }
                        self->out_.clear();
                        self->Relay();
                      });
  }

  // The request in origin form, less the headers meant for the proxy; the upstream connection
  // serves this one request and closes, and so does the client's.
  void Forward() {
    http::request<http::string_body> request;
    if (body_) {
      request = body_->release();
    } else {
      auto head = head_->release();
      // Only the request line and headers are carried over, since the two message types differ in
      // their body.
      request = http::request<http::string_body>(std::move(head.base()));
    }
    // Headers named by Connection are hop-by-hop too.
    std::vector<std::string> named;
    for (const auto& token : http::token_list(request[http::field::connection])) {
      // Copied because the tokens are views into the Connection header, which is erased below. For
      // "Connection: close, X-Hop" both names are collected; erasing "close" does nothing unless
      // such a header exists.
      named.emplace_back(token);
    }
    for (const std::string& name : named) {
      request.erase(name);
    }
    // Proxy-Authorization must go, or the origin server would receive this proxy's password.
    for (const http::field field : {http::field::proxy_connection, http::field::connection,
                                    http::field::keep_alive, http::field::proxy_authorization}) {
      request.erase(field);
    }
    request.target(target_->originForm);
    request.version(11);
    // The response is relayed without being parsed, so the server closing the connection is what
    // marks its end for Down().
    request.set(http::field::connection, "close");
    if (request.body().empty() && !request.has_content_length() && !request.chunked()) {
      // A request without a body stays without framing headers.
    } else {
      // The body is already whole in memory, so a chunked one goes on with a length instead:
      // "hello" received in two chunks leaves as Content-Length: 5.
      request.prepare_payload();
    }
    // Kept in a member because the asynchronous write refers to the message until it finishes. The
    // handler then frees it, and with it a body that may be as large as the connection's cap.
    forwarded_ = std::make_unique<http::request<http::string_body>>(std::move(request));
    http::async_write(upstream_, *forwarded_,
                      [self = shared_from_this()](error_code error, std::size_t) {
                        if (self->closed_ || error) {
                          self->Close();
                          return;
                        }
                        self->forwarded_.reset();
                        self->Down();
                      });
  }

  // Starts two independent loops, each with its own array. The end of either closes the whole
  // connection.
  void Relay() {
    Up();
    Down();
  }

  // Client to upstream, in a tunnel.
  void Up() {
    // The next read waits until this chunk is written. That keeps the bytes in order, lets up_ be
    // reused, and slows a fast client to the speed of the server.
    client_.async_read_some(asio::buffer(up_),
                            [self = shared_from_this()](error_code error, std::size_t n) {
                              if (self->closed_ || error) {
                                self->Close();
                                return;
                              }
                              // Traffic in either direction renews the shared timer, so a tunnel
                              // is idle only when both sides are quiet.
                              self->Arm(self->state_.caps.idleTimeout);
                              asio::async_write(self->upstream_, asio::buffer(self->up_.data(), n),
                                                [self](error_code written, std::size_t) {
                                                  if (self->closed_ || written) {
                                                    self->Close();
                                                    return;
                                                  }
                                                  self->Up();
                                                });
                            });
  }

  // Upstream to client, within this connection's and the render's byte caps.
  void Down() {
    upstream_.async_read_some(
        asio::buffer(down_), [self = shared_from_this()](error_code error, std::size_t n) {
          if (self->closed_ || error) {
            self->Close();
            return;
          }
          // Counted before passing on, so the chunk that crosses a cap is dropped and the
          // connection closed; reaching a cap exactly is still allowed. state_.bytes is not
          // reduced when a connection ends, so once it passes maxBytes every other connection
          // closes at its next chunk too.
          self->downBytes_ += n;
          self->state_.bytes += n;
          if (self->downBytes_ > self->state_.caps.maxBytesPerConnection ||
              self->state_.bytes > self->state_.caps.maxBytes) {
            self->Close();
            return;
          }
          self->Arm(self->state_.caps.idleTimeout);
          asio::async_write(self->client_, asio::buffer(self->down_.data(), n),
                            [self](error_code written, std::size_t) {
                              if (self->closed_ || written) {
                                self->Close();
                                return;
                              }
                              self->Down();
                            });
        });
  }

  // Logs the refusal and answers it. Callers use it before anything has been sent to the client,
  // so a status line can still go out.
  void Fail(const std::string& why, std::string_view status) {
    event_.why = why;
    state_.Log(event_);
    Refuse(status);
  }

  // Answers with `status` and closes once the client has the answer (the rest of what it sent
  // is read and dropped for a moment first, so that the close does not reset the answer).
  void Refuse(std::string_view status, const std::string& headers = {}) {
    // Built in the member out_, because the text has to outlive this call until the write
    // finishes.
    out_ = "HTTP/1.1 ";
    out_.append(status);
    out_.append("\r\n" + headers + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    asio::async_write(client_, asio::buffer(out_),
                      [self = shared_from_this()](error_code error, std::size_t) {
                        if (self->closed_ || error) {
                          self->Close();
                          return;
                        }
                        error_code ignored;
                        // Ends the sending side alone: the client sees the answer is complete,
                        // while what it is still sending can be read.
                        self->client_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->Arm(kDrainTime);
                        self->Drain();
                      });
  }

  // Stops at whichever comes first: the client's end of stream, more than kDrainBytes, or the
  // timer set in Refuse(). Using up_ is possible because no tunnel runs on a refused connection.
  void Drain() {
    client_.async_read_some(asio::buffer(up_),
                            [self = shared_from_this()](error_code error, std::size_t n) {
                              self->drained_ += n;
                              if (self->closed_ || error || self->drained_ > kDrainBytes) {
                                self->Close();
                                return;
                              }
                              self->Drain();
                            });
  }

  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

  GuardProxy::State& state_;
  tcp::socket client_;
  tcp::socket upstream_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  // The maximum size, 80 KiB: a full head plus one relay chunk of data read ahead.
  boost::beast::flat_buffer buffer_{kMaxHead + kRelayChunk};
  std::optional<http::request_parser<http::empty_body>> head_;
  // Set only for a request with a body, which is how Forward() knows where to take the request
  // from.
  std::optional<http::request_parser<http::string_body>> body_;
  std::unique_ptr<http::request<http::string_body>> forwarded_;
  std::optional<Target> target_;
  bool connect_ = false;
  bool closed_ = false;
  ProxyEvent event_;
  std::vector<tcp::endpoint> candidates_;
  std::size_t next_ = 0;
  // Holds either an error answer or the early tunnel bytes, and must not change while a write of
  // it is pending.
  std::string out_;
  std::size_t downBytes_ = 0;
  std::size_t drained_ = 0;
  std::array<char, kRelayChunk> up_{};
  std::array<char, kRelayChunk> down_{};
};

// Keeps at most one accept pending, and none at the connection cap, where new clients wait in the
// listen queue. The destructor of a connection calls back through Released() to resume.
void GuardProxy::State::Accept() {
  if (stopping || accepting || active >= caps.maxConnectionsAtOnce) {
    return;  // resumed once a connection ends
  }
  accepting = true;
  acceptor.async_accept([this](error_code error, tcp::socket client) {
    accepting = false;
    if (stopping) {
      return;
    }
    if (!error) {
      error_code ignored;
      client.set_option(tcp::no_delay(true), ignored);
      try {
        auto connection = std::make_shared<ProxyConnection>(*this, std::move(client));
        // Counted once construction has succeeded, to pair with the destructor. If the constructor
        // throws, no destructor runs and nothing is counted; if Start() throws, the destructor
        // takes this one back.
        ++active;
        connections.remove_if([](const auto& weak) { return weak.expired(); });
        connections.push_back(connection);
        connection->Start();
      } catch (...) {
        // Out of memory: that connection only.
      }
    }
    // Does nothing if a connection that ended inside the block above has already started the next
    // accept.
    Accept();
  });
}

void GuardProxy::State::Released() {
  --active;
  if (!stopping) {
    Accept();
  }
}

// Runs on the io thread. The flag is set first, so neither the aborted accept nor a connection
// being released starts a new accept on the closed acceptor.
void GuardProxy::State::Stop() {
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  for (const auto& weak : connections) {
    if (auto connection = weak.lock()) {
      connection->Close();
    }
  }
  connections.clear();
}

GuardProxy::GuardProxy(GuardPolicy policy, ProxyCaps caps, ProxyLog log,
                       std::string_view threadName)
    : user_(kUser), password_(RandomToken()) {
  state_ = std::make_shared<State>(std::move(policy), caps, std::move(log),
                                   "Basic " + Base64(user_ + ":" + password_));
  try {
    // Port 0 lets the system choose a free port, which is read back after listen().
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    state_->acceptor.open(loopback.protocol());
    state_->acceptor.bind(loopback);
    state_->acceptor.listen(64);
    port_ = state_->acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw std::system_error(e.code().value(), std::generic_category(),
                            "the render proxy could not listen on loopback");
  }
  // Has to come before the thread starts: the pending accept is the work that keeps io.run() from
  // returning at once.
  state_->Accept();
  // The thread owns copies of both, as the view behind threadName may be gone by the time it runs.
  thread_ = std::thread([state = state_, name = std::string(threadName)] {
    SetCurrentThreadName(name);
    try {
      state->io.run();
    } catch (...) {
      // Out of memory in a handler: the proxy stops serving, its render fails.
      state->stopping = true;
    }
  });
}

// Stop() is posted rather than called because the connection state belongs to the io thread. This
// must not run on that thread, for example from the log hook, since a thread cannot join itself.
GuardProxy::~GuardProxy() {
  // Every connection ends on the io thread; with nothing left to do, it returns.
  asio::post(state_->io, [state = state_] { state->Stop(); });
  thread_.join();
}

std::size_t GuardProxy::Requests() const {
  return state_->requests.load();
}

const std::string& GuardProxy::Authorization() const {
  return state_->authorization;
}

}  // namespace tolvane::resolver
