#include "http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <variant>
// clang-format on

#include "http/answer_page.h"
#include "http/request_address.h"
#include "http/statuses.h"
#include "log/log_line.h"

namespace tolvane::resolver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The request head: the request line (kMaxRequestLine) and headers of ordinary size. A body
// is of no use to any route; a small one is read and dropped so that the connection stays in
// step.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::uint64_t kMaxBody = 64 * 1024;
// Connections turned away with an answer at once, beyond the connection limit; more are closed.
constexpr std::size_t kMaxRefusing = 64;
// What a client is told to wait after a busy answer.
constexpr int kRetryAfterSeconds = 5;

enum class Phase : int {
  kIdle,  // between requests, nothing received yet
  kHead,  // receiving a request head
  kBusy,  // a request in work: resolving or writing its answer
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && LowerAscii(text.substr(0, prefix.size())) == prefix;
}

// One answer to write: shared bytes (a resolution's answer, the poster) and bytes of its own.
struct Reply {
  int status = 200;
  const char* type = "text/html; charset=utf-8";
  const char* cacheControl = "no-store";
  bool html = true;
  int retryAfter = 0;  // seconds, for Retry-After; 0: none
  bool close = false;
  AnswerRef answer;  // its html, or its json when `json`
  bool json = false;
  const std::string* shared = nullptr;  // static bytes (the poster)
  std::string own;                      // appended after the shared bytes
  const char* cause = nullptr;          // a failure's cause, for the log
};

// The Date header and the log's time stamp change once a second: each event thread formats
// them once per second instead of once per request (strftime and the time zone lookup behind
// gmtime_r stood out in profiles of cached answers).
struct SecondStamps {
  std::time_t second = -1;
  char httpDate[64] = "";
  char logTime[32] = "-";
};

const SecondStamps& Stamps() {
  thread_local SecondStamps stamps;
  const std::time_t now = std::time(nullptr);
  if (now != stamps.second) {
    stamps.second = now;
    std::tm utc{};
    if (gmtime_r(&now, &utc) != nullptr) {
      std::strftime(stamps.httpDate, sizeof stamps.httpDate, "%a, %d %b %Y %H:%M:%S GMT", &utc);
      std::strftime(stamps.logTime, sizeof stamps.logTime, "%Y-%m-%dT%H:%M:%SZ", &utc);
    } else {
      stamps.httpDate[0] = '\0';
      std::snprintf(stamps.logTime, sizeof stamps.logTime, "-");
    }
  }
  return stamps;
}

void AppendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// Log lines an event thread gathers are written by this much at most in one go; the rest of
// the time they are written when the thread has run the handlers that were ready.
constexpr std::size_t kLogBatch = 64 * 1024;
// What each event loop remembers of the page addresses it read (see EventLoop::addresses).
constexpr std::size_t kRememberedAddresses = 64;
constexpr std::size_t kMaxRememberedTarget = 1024;

class Session;

}  // namespace

namespace detail {
struct ServerImpl {
  ServerImpl(ResolveService& s, ServerOptions o, ServerSeams m)
      : service(s), options(std::move(o)), seams(m) {}

  struct EventLoop;
  struct Listener;
  void Accept(Listener& listener);
  void Admit(tcp::socket socket, EventLoop& loop);
  std::shared_ptr<Session> OldestWaitingLocked(const std::string* address);
  void RegisterLocked(const std::shared_ptr<Session>& session);
  void Unregister(Session& session);
  void UnregisterLocked(Session& session);
  template <typename Action>
  void ForEachSession(Action action);
  bool AllowedHost(std::string_view host) const;
  bool Start(std::string* error);
  void RequestBegan();
  void RequestEnded();
  void WatchIdle();

  ResolveService& service;
  const ServerOptions options;
  const ServerSeams seams;
  std::vector<std::string> hostNames;  // lower case, with their port
  std::vector<std::string> anyPortNames;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> refusing{0};  // connections being turned away with a 503

  // The connections, for the limits and for shedding.
  std::mutex registry;
  std::condition_variable emptied;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::unordered_map<std::string, std::size_t> perAddress;

  std::mutex stopMutex;
  std::condition_variable stopChanged;
  bool stopRequested = false;

  // For --exit-after-idle: the requests in work, and when the last one began or ended.
  std::atomic<std::size_t> inWork{0};
  std::atomic<Clock::rep> lastActivity{Clock::now().time_since_epoch().count()};
  std::atomic<bool> stoppedIdle{false};

  // One context per event thread: each connection lives on one, so its handlers never run
  // at once and the threads do not contend for one queue. Declared after what the sessions
  // use: a context's end destroys its last sessions.
  //
  // The concurrency hint 1 tells Asio that one thread runs the context: a handler that
  // completes at once, or one posted from the loop's own thread, goes to that thread's own
  // queue instead of taking the scheduler's lock and waking a thread.
  struct EventLoop {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    // The request log lines of this loop's connections, in the order their answers were
    // written; touched by the loop's thread only, and by the joining thread once it ended.
    std::string log;
    bool flushPosted = false;
    // Page addresses this loop read lately, by request target: reading one takes the URL
    // parser (libcurl's), which stood out in profiles of cached answers, and a popular page
    // is asked for by the same target again and again. Short targets only, a bounded number.
    std::unordered_map<std::string, std::shared_ptr<const Url>> addresses;

    std::variant<std::shared_ptr<const Url>, AddressError> ReadAddress(const std::string& target) {
      if (const auto found = addresses.find(target); found != addresses.end()) {
        return found->second;
      }
      auto read = RequestAddress(target);
      if (auto* error = std::get_if<AddressError>(&read)) {
        return std::move(*error);
      }
      auto url = std::make_shared<const Url>(std::move(std::get<Url>(read)));
      if (target.size() <= kMaxRememberedTarget) {
        if (addresses.size() >= kRememberedAddresses) {
          addresses.clear();  // a new set of popular pages: start over
        }
        addresses.emplace(target, url);
      }
      return url;
    }

    // The first line after a quiet spell is written at once, as a lone request's line is
    // expected right after its answer; the lines that follow while the loop is busy are
    // written together once it has run the handlers that were ready.
    void AddLogLine(std::string_view line) {
      log.append(line);
      if (!flushPosted) {
        FlushLog();
        flushPosted = true;
        try {
          asio::post(io, [this] { FlushLog(); });
        } catch (const std::exception&) {
          flushPosted = false;
        }
      } else if (log.size() >= kLogBatch) {
        WriteLog();
      }
    }
    void FlushLog() {
      flushPosted = false;
      WriteLog();
    }
    // Straight to the descriptor: stdio's lock on stderr was contended by the loops. A pipe
    // keeps a write of at most PIPE_BUF bytes whole, so each write ends at a line's end
    // within that size and the loops' lines never interleave mid-line.
    void WriteLog() {
      std::string_view rest = log;
      while (!rest.empty()) {
        std::size_t size = rest.size();
        if (size > PIPE_BUF) {
          const std::size_t end = rest.rfind('\n', PIPE_BUF - 1);
          size = end == std::string_view::npos ? PIPE_BUF : end + 1;
        }
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), size);
        if (written < 0 && errno == EINTR) {
          continue;
        }
        if (written <= 0) {
          break;  // stderr is gone or full: the lines are dropped, the answers go on
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
      }
      log.clear();
    }
  };
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::size_t nextLoop = 0;  // used by the accepting thread only
  // The acceptors, their retry timers and the idle watch on a context and thread of their own;
  // Stop closes the acceptors through it.
  EventLoop accepting;
  // Each listening socket (one bound, or those handed over by systemd) with its retry timer.
  struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io), retry(io) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  asio::steady_timer idleTimer{accepting.io};
  std::vector<std::thread> threads;

  void CloseListeners() {
    for (const auto& listener : listeners) {
      beast::error_code ignored;
      listener->acceptor.close(ignored);
      listener->retry.cancel();
    }
    idleTimer.cancel();
  }

  std::vector<EventLoop*> AllLoops() {
    std::vector<EventLoop*> all{&accepting};
    for (const auto& loop : loops) {
      all.push_back(loop.get());
    }
    return all;
  }
  void StopLoops() {
    for (EventLoop* loop : AllLoops()) {
      loop->work.reset();
      loop->io.stop();
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    threads.clear();
  }
};
}  // namespace detail

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A refusing session holds no slot: it reads one request head within a second and
  // answers it 503, so that a client turned away is told so and when to come back.
  Session(detail::ServerImpl& server, detail::ServerImpl::EventLoop& loop, tcp::socket socket,
          std::string address, bool refusing)
      : server_(server),
        loop_(loop),
        address_(std::move(address)),
        refusing_(refusing),
        stream_(std::move(socket)),
        deadline_(stream_.get_executor()) {
    Mark(Phase::kHead);
  }
  ~Session() {
    EndWork();
    server_.Unregister(*this);
    if (refusing_) {
      --server_.refusing;
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& Address() const { return address_; }
  Phase CurrentPhase() const { return static_cast<Phase>(phase_.load()); }
  Clock::rep Since() const { return since_.load(); }
  bool registered = false;  // guarded by the server's registry mutex

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHead(); });
  }

  // Closes the connection unless a request is in work, which then ends the connection when
  // answered.
  void Shed() {
    Post([this] {
      if (CurrentPhase() == Phase::kBusy) {
        keepAlive_ = false;
      } else {
        Close();
      }
    });
  }

  void ForceClose() {
    Post([this] { Close(); });
  }

 private:
  template <typename Action>
  void Post(Action action) {
    try {
      asio::post(stream_.get_executor(), [self = shared_from_this(), action] { action(); });
    } catch (const std::exception&) {
      // No memory for the handler: the connection's own time-outs end it.
    }
  }

  void Mark(Phase phase) {
    phase_.store(static_cast<int>(phase));
    since_.store(Clock::now().time_since_epoch().count());
  }

  void ReadHead() {
    if (closed_) {
      return;
    }
    Mark(Phase::kHead);
    parser_.emplace();
    parser_->header_limit(kMaxHead);
    parser_->body_limit(kMaxBody);
    stream_.expires_after(refusing_ ? std::chrono::milliseconds(1000)
                                    : server_.options.headTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  // Between requests: wait for the first byte of the next one, then give it the head time.
  void WaitForNext() {
    if (buffer_.size() > 0) {
      ReadHead();  // pipelined: the next request is here already
      return;
    }
    Mark(Phase::kIdle);
    stream_.expires_after(server_.options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) {
                                self->Close();
                                return;
                              }
                              self->buffer_.commit(n);
                              self->ReadHead();
                            });
  }

  void OnRead(beast::error_code ec) {
    if (closed_) {
      return;
    }
    if (!ec && refusing_) {
      Begin();
      keepAlive_ = false;
      Reply busy = FromAnswer(
          server_.service.Failure(ResolveError::kBusy,
                                  "The resolver has no free connection; try again later."),
          {});
      Send(std::move(busy));
      return;
    }
    if (!ec) {
      try {
        Handle(parser_->release());
      } catch (const std::exception&) {
        keepAlive_ = false;
        Send(Failure(RequestError::kInternal, "The resolver failed on this request."));
      }
      return;
    }
    Begin();
    keepAlive_ = false;
    if (ec == http::error::header_limit) {
      Send(Failure(RequestError::kHeadTooLarge, "The request head is longer than 16384 bytes."));
    } else if (ec == http::error::body_limit) {
      Send(Failure(RequestError::kBodyTooLarge, "This resolver takes no request body."));
    } else if (&ec.category() == &http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      Send(Failure(RequestError::kMalformed, "The request is not HTTP as this resolver reads it."));
    } else {
      Close();  // the peer left, or its head did not arrive in time
    }
  }

  void Begin() {
    Mark(Phase::kBusy);
    if (!inWork_) {
      inWork_ = true;
      server_.RequestBegan();
    }
    start_ = Clock::now();
    ++serial_;
    path_ = "-";
    host_ = "-";
    cache_ = "-";
    cause_ = nullptr;
    client_ = address_;
    status_ = 0;
    keepAlive_ = true;
    headOnly_ = false;
    json_ = false;
  }

  Reply Failure(RequestError error, const std::string& message) const {
    const StatusInfo& info = Describe(error);
    Reply reply;
    reply.status = info.status;
    reply.cause = info.code;
    reply.own = json_ ? ErrorJson(info.code, message) : ErrorPage(info.title, message);
    if (json_) {
      reply.type = "application/json";
      reply.html = false;
    }
    return reply;
  }

  Reply FromAnswer(const AnswerRef& answer, const std::string& page) const {
    Reply reply;
    reply.status = StatusOf(answer->outcome.error);
    reply.cause = answer->outcome.cause != nullptr ? answer->outcome.cause
                                                   : Describe(answer->outcome.error).code;
    reply.answer = answer;
    reply.json = json_;
    if (answer->outcome.error == ResolveError::kBusy ||
        answer->outcome.error == ResolveError::kResources) {
      reply.retryAfter = kRetryAfterSeconds;
    }
    if (answer->outcome.error == ResolveError::kRateLimited) {
      reply.retryAfter =
          static_cast<int>(std::max<std::int64_t>(1, answer->outcome.retryAfter.count()));
    }
    if (json_) {
      reply.type = "application/json";
      reply.html = false;
      if (answer->outcome.found) {
        reply.own = AnswerJsonPage(page);
      }
    }
    return reply;
  }

  void Handle(http::request<http::string_body> request) {
    Begin();
    // As the rate limit counts it, after the trusted proxies' X-Forwarded-For; without any
    // trusted proxy the peer (read as an address only for uncached work).
    client_ip_.reset();
    if (!server_.options.trustedProxies.Empty()) {
      client_ip_ = ClientOf(request);
      if (client_ip_) {
        client_ = client_ip_->Text();
      }
    }
    keepAlive_ = request.keep_alive() && !server_.stopping.load();
    headOnly_ = request.method() == http::verb::head;
    std::string target(request.target());
    // The absolute form names the authority in the target, and it counts over the Host.
    std::string authority;
    std::string originForm = target;
    for (const std::string_view scheme : {"http://", "https://"}) {
      if (StartsWithNoCase(target, scheme)) {
        const std::size_t end = target.find_first_of("/?", scheme.size());
        authority = target.substr(scheme.size(), end - scheme.size());
        originForm = end == std::string::npos ? "/" : target.substr(end);
        if (!originForm.empty() && originForm.front() == '?') {
          originForm.insert(0, "/");
        }
        break;
      }
    }
    const std::string path = originForm.substr(0, originForm.find('?'));
    // The path is one of the fixed routes or cut short: a page address never reaches the log.
    if (path == "/resolve" || path == "/api/resolve" || path == "/healthz" || path == "/pl.png" ||
        path == "/metrics") {
      path_ = path;
    }
    json_ = path == "/api/resolve";
    if (request.method_string().size() + target.size() + 10 > kMaxRequestLine) {
      keepAlive_ = false;
      Send(Failure(RequestError::kRequestLine, "The request line is longer than 8192 bytes."));
      return;
    }
    const auto hosts = request.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && request.version() >= 11)) {
      keepAlive_ = false;
      Send(Failure(RequestError::kMalformed, "An HTTP/1.1 request names its Host once."));
      return;
    }
    const std::string host =
        !authority.empty() ? authority : std::string(request[http::field::host]);
    if ((hosts == 1 || !authority.empty()) && !server_.AllowedHost(host)) {
      keepAlive_ = false;
      Send(Failure(RequestError::kMisdirected,
                   "This resolver is not reached by that host name; see its --server-name."));
      return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      Send(Failure(RequestError::kMethod, "This resolver answers GET requests only."));
      return;
    }
    if (path == "/resolve" || path == "/api/resolve") {
      Resolve(originForm);
      return;
    }
    if (path == "/metrics" && server_.seams.metrics != nullptr) {
      Reply reply;
      reply.type = "text/plain; version=0.0.4; charset=utf-8";
      reply.html = false;
      reply.own = server_.seams.metrics->Render();
      Send(std::move(reply));
      return;
    }
    if (path == "/healthz") {
      Reply reply;
      reply.type = "text/plain; charset=utf-8";
      reply.html = false;
      reply.own = "ok\n";
      Send(std::move(reply));
      return;
    }
    if (path == "/pl.png") {
      Reply poster;
      poster.type = "image/png";
      poster.html = false;
      poster.cacheControl = "max-age=86400";
      poster.shared = &PosterPng();
      Send(std::move(poster));
      return;
    }
    Send(Failure(RequestError::kNotFound, "This resolver answers /resolve?url=ADDRESS."));
  }

  // The key the client's uncached work is counted under.
  std::string RateKeyOfClient() const {
    const auto client = client_ip_ ? client_ip_ : ParseIpAddress(address_);
    return client ? RateKey(*client) : address_;
  }

  // The client: the peer, or the client a trusted proxy names.
  std::optional<IpAddress> ClientOf(const http::request<http::string_body>& request) const {
    std::string forwarded;
    if (!server_.options.trustedProxies.Empty()) {
      const auto [first, last] = request.equal_range("X-Forwarded-For");
      for (auto field = first; field != last; ++field) {
        if (!forwarded.empty()) {
          forwarded += ',';
        }
        forwarded.append(field->value().data(), field->value().size());
      }
    }
    return ClientAddress(address_, forwarded, server_.options.trustedProxies);
  }

  void Resolve(const std::string& target) {
    auto address = loop_.ReadAddress(target);
    if (const auto* error = std::get_if<AddressError>(&address)) {
      Send(FromAnswer(server_.service.Failure(error->error, error->message), {}));
      return;
    }
    const std::shared_ptr<const Url> held = std::get<std::shared_ptr<const Url>>(address);
    const Url& page = *held;
    host_ = page.host;
    if (AnswerRef cached = server_.service.Cached(page)) {
      cache_ = CacheUseName(CacheUse::kHit);
      Send(FromAnswer(cached, page.href));
      return;
    }
    // The deadline runs from the request's arrival and covers the wait for a worker too; the
    // timer answers at the deadline whatever the work is doing.
    const auto deadline = start_ + server_.service.Options().timeout;
    const std::uint64_t serial = serial_;
    waiting_ = true;
    deadline_.expires_at(deadline + std::chrono::milliseconds(250));
    deadline_.async_wait([self = shared_from_this(), serial](beast::error_code ec) {
      if (ec || serial != self->serial_ || !self->waiting_ || self->closed_) {
        return;
      }
      self->waiting_ = false;
      self->cache_ = CacheUseName(CacheUse::kMiss);
      self->Send(self->FromAnswer(
          self->server_.service.Failure(ResolveError::kTimeout,
                                        "The page was not examined within the time-out."),
          {}));
    });
    ResolveService::Admit admit;
    if (server_.seams.limiter != nullptr) {
      admit = [limiter = server_.seams.limiter, metrics = server_.seams.metrics,
               client = RateKeyOfClient()]() noexcept {
        const Admission admission = limiter->Admit(client);
        if (!admission.allowed && metrics != nullptr) {
          metrics->CountRateLimited();
        }
        return admission;
      };
    }
    auto self = shared_from_this();
    server_.service.Submit(
        page, deadline,
        [self, serial, href = page.href](AnswerRef answer, CacheUse use) {
          self->Post([self, serial, href, answer = std::move(answer), use] {
            if (serial != self->serial_ || !self->waiting_ || self->closed_) {
              return;  // answered at its deadline already, or the client left
            }
            self->waiting_ = false;
            self->deadline_.cancel();
            self->cache_ = CacheUseName(use);
            self->Send(self->FromAnswer(answer, href));
          });
        },
        std::move(admit));
  }

  void Send(Reply reply) {
    if (closed_) {
      return;
    }
    reply_ = std::move(reply);
    status_ = reply_.status;
    cause_ = reply_.cause;
    if (reply_.close) {
      keepAlive_ = false;
    }
    std::string_view shared;
    if (reply_.answer) {
      shared = reply_.json ? reply_.answer->json : reply_.answer->html;
    } else if (reply_.shared != nullptr) {
      shared = *reply_.shared;
    }
    const std::size_t length = shared.size() + reply_.own.size();
    std::string& head = head_;
    head.clear();
    head += "HTTP/1.1 ";
    AppendNumber(head, static_cast<std::uint64_t>(reply_.status));
    head += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(reply_.status));
    head.append(reason.data(), reason.size());
    head += "\r\nDate: ";
    head += Stamps().httpDate;
    head += "\r\nContent-Type: ";
    head += reply_.type;
    head += "\r\nContent-Length: ";
    AppendNumber(head, length);
    head += "\r\nCache-Control: ";
    head += reply_.cacheControl;
    head += "\r\nX-Content-Type-Options: nosniff\r\n";
    if (reply_.html) {
      head += "Content-Security-Policy: ";
      head += kContentSecurityPolicy;
      head += "\r\nReferrer-Policy: no-referrer\r\n";
    }
    if (reply_.retryAfter > 0) {
      head += "Retry-After: ";
      head += std::to_string(reply_.retryAfter);
      head += "\r\n";
    }
    head += keepAlive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    std::array<asio::const_buffer, 3> buffers{asio::buffer(head), asio::const_buffer(),
                                              asio::const_buffer()};
    if (!headOnly_) {
      buffers[1] = asio::buffer(shared.data(), shared.size());
      buffers[2] = asio::buffer(reply_.own);
    }
    stream_.expires_after(server_.options.writeTimeout);
    asio::async_write(
        stream_, buffers,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWritten(ec); });
  }

  void EndWork() {
    if (inWork_) {
      inWork_ = false;
      server_.RequestEnded();
    }
  }

  void OnWritten(beast::error_code ec) {
    Log();
    EndWork();
    reply_ = Reply{};
    if (ec || !keepAlive_ || server_.stopping.load()) {
      Close();
      return;
    }
    WaitForNext();
  }

  // One line per request: "TIME CLIENT STATUS 0.3ms CACHE ROUTE HOST CAUSE", gathered by the
  // event loop and written when it has run its ready handlers, so that threads do not queue
  // on stderr's lock once per request. CAUSE is a failure's typed cause, "-" for an answer.
  void Log() {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_);
    std::string& line = line_;
    line.clear();
    line += Stamps().logTime;
    line += ' ';
    line += client_;
    line += ' ';
    if (status_ == 0) {
      line += '-';
    } else {
      AppendNumber(line, static_cast<std::uint64_t>(status_));
    }
    line += ' ';
    // Tenths of a millisecond, rounded half up as printf's %.1f nearly does.
    const auto tenths =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()) + 50) / 100;
    AppendNumber(line, tenths / 10);
    line += '.';
    AppendNumber(line, tenths % 10);
    line += "ms ";
    line += cache_;
    line += ' ';
    line += path_;
    line += ' ';
    line += host_;
    line += ' ';
    line += cause_ != nullptr && *cause_ != '\0' ? cause_ : "-";
    line += '\n';
    loop_.AddLogLine(line);
    if (server_.seams.metrics != nullptr && status_ != 0) {
      server_.seams.metrics->CountRequest(path_ == "-" ? "other" : path_, status_);
    }
  }

  void Close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    waiting_ = false;
    EndWork();
    deadline_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    server_.Unregister(*this);
  }

  detail::ServerImpl& server_;
  detail::ServerImpl::EventLoop& loop_;  // the one whose context runs this connection
  const std::string address_;
  const bool refusing_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  asio::steady_timer deadline_;
  std::atomic<int> phase_{0};
  std::atomic<Clock::rep> since_{0};

  // The request in work.
  std::uint64_t serial_ = 0;
  Clock::time_point start_ = Clock::now();
  std::string path_ = "-";
  std::string host_ = "-";  // the page's host only: a page address's query may carry tokens
  std::string cache_ = "-";
  const char* cause_ = nullptr;  // a failure's typed cause
  std::string client_;           // the client as the rate limit sees it
  std::optional<IpAddress> client_ip_;
  bool inWork_ = false;  // counted among the server's requests in work
  int status_ = 0;
  bool keepAlive_ = true;
  bool headOnly_ = false;
  bool json_ = false;
  bool waiting_ = false;
  bool closed_ = false;
  Reply reply_;
  std::string head_;
  std::string line_;  // the log line being made, kept for its capacity
};

unsigned EventThreads(unsigned wanted) {
  if (wanted != 0) {
    return wanted;
  }
  // One per core: on a machine that also runs the clients or a proxy, fewer left cores idle
  // while cached answers waited for a loop.
  return std::clamp(std::thread::hardware_concurrency(), 2u, 256u);
}

}  // namespace

void detail::ServerImpl::Accept(Listener& listener) {
  EventLoop& loop = *loops[nextLoop++ % loops.size()];
  listener.acceptor.async_accept(
      loop.io, [this, &listener, &loop](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !listener.acceptor.is_open()) {
          return;
        }
        if (ec) {
          // Out of descriptors or memory: try again shortly instead of spinning on the error.
          listener.retry.expires_after(std::chrono::milliseconds(50));
          listener.retry.async_wait([this, &listener](beast::error_code waited) {
            if (!waited && listener.acceptor.is_open()) {
              Accept(listener);
            }
          });
          return;
        }
        try {
          Admit(std::move(socket), loop);
        } catch (const std::exception&) {
          // No memory for the connection: it is closed as it goes out of scope.
        }
        Accept(listener);
      });
}

void detail::ServerImpl::RequestBegan() {
  ++inWork;
  lastActivity = Clock::now().time_since_epoch().count();
}

void detail::ServerImpl::RequestEnded() {
  lastActivity = Clock::now().time_since_epoch().count();
  --inWork;
}

// Wakes when the idle time would be up since the last activity; stops the server when nothing
// has been in work since, else looks again then.
void detail::ServerImpl::WatchIdle() {
  const auto idle = options.exitAfterIdle;
  const Clock::time_point last{Clock::duration(lastActivity.load())};
  idleTimer.expires_at(std::max(last + idle, Clock::now() + std::chrono::milliseconds(100)));
  idleTimer.async_wait([this, idle](beast::error_code ec) {
    if (ec || stopping.load()) {
      return;
    }
    const Clock::time_point since{Clock::duration(lastActivity.load())};
    if (inWork.load() == 0 && Clock::now() - since >= idle) {
      stoppedIdle = true;
      {
        std::lock_guard lock(stopMutex);
        stopRequested = true;
      }
      stopChanged.notify_all();
      return;
    }
    WatchIdle();
  });
}

void detail::ServerImpl::Admit(tcp::socket socket, EventLoop& loop) {
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) {
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  std::string address = remote.address().to_string();
  std::shared_ptr<Session> victim;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(registry);
    if (stopping.load()) {
      return;
    }
    const auto mine = perAddress.find(address);
    const std::size_t held = mine == perAddress.end() ? 0 : mine->second;
    const bool addressFull = held >= options.connectionsPerAddress;
    const bool serverFull = sessions.size() >= options.connections;
    if (addressFull || serverFull) {
      // Make room by closing what has waited longest without a request in work: an attacker
      // that holds connections open loses them, a newcomer with a request gets in.
      victim = OldestWaitingLocked(addressFull ? &address : nullptr);
      if (!victim) {
        // Every connection is in work: the newcomer is the one turned away, with a 503 while
        // few are being turned away, else with a bare close.
        if (refusing.load() >= kMaxRefusing) {
          return;
        }
        ++refusing;
        session =
            std::make_shared<Session>(*this, loop, std::move(socket), std::move(address), true);
      } else {
        UnregisterLocked(*victim);
      }
    }
    if (!session) {
      session =
          std::make_shared<Session>(*this, loop, std::move(socket), std::move(address), false);
      RegisterLocked(session);
    }
  }
  if (victim) {
    victim->Shed();
  }
  session->Start();
}

std::shared_ptr<Session> detail::ServerImpl::OldestWaitingLocked(const std::string* address) {
  std::shared_ptr<Session> oldest;
  Clock::rep since = 0;
  for (const auto& [raw, weak] : sessions) {
    if (address != nullptr && raw->Address() != *address) {
      continue;
    }
    if (raw->CurrentPhase() == Phase::kBusy) {
      continue;
    }
    auto candidate = weak.lock();
    if (!candidate) {
      continue;
    }
    if (!oldest || candidate->Since() < since) {
      since = candidate->Since();
      oldest = std::move(candidate);
    }
  }
  return oldest;
}

void detail::ServerImpl::RegisterLocked(const std::shared_ptr<Session>& session) {
  sessions.emplace(session.get(), session);
  ++perAddress[session->Address()];
  session->registered = true;
}

void detail::ServerImpl::UnregisterLocked(Session& session) {
  if (!session.registered) {
    return;
  }
  session.registered = false;
  sessions.erase(&session);
  if (const auto found = perAddress.find(session.Address()); found != perAddress.end()) {
    if (--found->second == 0) {
      perAddress.erase(found);
    }
  }
  if (sessions.empty()) {
    emptied.notify_all();
  }
}

void detail::ServerImpl::Unregister(Session& session) {
  std::lock_guard lock(registry);
  UnregisterLocked(session);
}

template <typename Action>
void detail::ServerImpl::ForEachSession(Action action) {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(registry);
    all.reserve(sessions.size());
    for (const auto& [raw, weak] : sessions) {
      if (auto session = weak.lock()) {
        all.push_back(std::move(session));
      }
    }
  }
  for (const auto& session : all) {
    action(*session);
  }
}

bool detail::ServerImpl::AllowedHost(std::string_view host) const {
  std::string name = LowerAscii(host);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
    name.pop_back();
  }
  if (std::find(hostNames.begin(), hostNames.end(), name) != hostNames.end()) {
    return true;
  }
  // A name given without a port matches with any port: behind a proxy the port is the
  // proxy's.
  std::string bare = name;
  if (const std::size_t colon = bare.rfind(':');
      colon != std::string::npos && bare.find(']', colon) == std::string::npos) {
    bare.resize(colon);
  }
  return std::find(anyPortNames.begin(), anyPortNames.end(), bare) != anyPortNames.end();
}

ResolverServer::ResolverServer(ResolveService& service, ServerOptions options, ServerSeams seams)
    : impl_(std::make_unique<detail::ServerImpl>(service, std::move(options), seams)) {}

ResolverServer::~ResolverServer() {
  detail::ServerImpl& s = *impl_;
  if (s.threads.empty()) {
    return;
  }
  // Run() was not called or did not finish: end without draining.
  s.stopping = true;
  asio::post(s.accepting.io, [&s] { s.CloseListeners(); });
  s.ForEachSession([](Session& session) { session.ForceClose(); });
  s.service.Shutdown();
  s.StopLoops();
}

int ResolverServer::Bind(const std::string& host, int port, std::string* error) {
  detail::ServerImpl& s = *impl_;
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec || port < 0 || port > 65535 || !s.threads.empty()) {
    if (error != nullptr) {
      *error = ec ? "not a numeric address" : "not a port";
    }
    return -1;
  }
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto listener = std::make_unique<detail::ServerImpl::Listener>(s.accepting.io);
  tcp::acceptor& acceptor = listener->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (address.is_v6()) {
      acceptor.set_option(asio::ip::v6_only(true), ec);
    }
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    if (error != nullptr) {
      *error = ec.message();
    }
    return -1;
  }
  s.listeners.push_back(std::move(listener));
  if (!s.Start(error)) {
    return -1;
  }
  return s.listeners.front()->acceptor.local_endpoint(ec).port();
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
  if (descriptors.empty() || !s.threads.empty()) {
    return fail("no socket");
  }
  for (const int fd : descriptors) {
    // A listening TCP socket, as a ListenStream= of IPv4 or IPv6 gives: anything else (a Unix
    // socket, a datagram socket) the server could not serve.
    int type = 0;
    int listening = 0;
    socklen_t size = sizeof type;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return fail("descriptor " + std::to_string(fd) + " is no socket: " + std::strerror(errno));
    }
    size = sizeof listening;
    if (type != SOCK_STREAM || (local.ss_family != AF_INET && local.ss_family != AF_INET6) ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
      return fail("descriptor " + std::to_string(fd) +
                  " is no listening TCP socket of IPv4 or IPv6");
    }
    auto listener = std::make_unique<detail::ServerImpl::Listener>(s.accepting.io);
    beast::error_code ec;
    listener->acceptor.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
    if (ec) {
      return fail("descriptor " + std::to_string(fd) + ": " + ec.message());
    }
    s.listeners.push_back(std::move(listener));
  }
  return s.Start(error);
}

std::vector<std::string> ResolverServer::Addresses() const {
  std::vector<std::string> addresses;
  for (const auto& listener : impl_->listeners) {
    beast::error_code ec;
    const auto local = listener->acceptor.local_endpoint(ec);
    if (ec) {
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

// The names a request's Host may give, for every socket listened on, then the event threads,
// the accepting and the idle watch.
bool detail::ServerImpl::Start(std::string* error) {
  for (const auto& listener : listeners) {
    beast::error_code ec;
    const auto local = listener->acceptor.local_endpoint(ec);
    if (ec) {
      if (error != nullptr) {
        *error = ec.message();
      }
      listeners.clear();
      return false;
    }
    const int bound = local.port();
    const std::string p = ":" + std::to_string(bound);
    const std::string host = local.address().to_string();
    const std::string listen = local.address().is_v6() ? "[" + host + "]" : host;
    for (const std::string& name : {LowerAscii(listen), std::string("localhost"),
                                    std::string("127.0.0.1"), std::string("[::1]")}) {
      if (std::find(hostNames.begin(), hostNames.end(), name + p) == hostNames.end()) {
        hostNames.push_back(name + p);
      }
      if (bound == 80 && std::find(hostNames.begin(), hostNames.end(), name) == hostNames.end()) {
        hostNames.push_back(name);  // the default port goes unnamed
      }
    }
  }
  for (const std::string& name : options.serverNames) {
    const std::string lower = LowerAscii(name);
    const std::size_t colon = lower.rfind(':');
    const bool hasPort = colon != std::string::npos && lower.find(']', colon) == std::string::npos;
    (hasPort ? hostNames : anyPortNames).push_back(lower);
  }
  const unsigned count = EventThreads(options.eventThreads);
  for (unsigned i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<detail::ServerImpl::EventLoop>());
  }
  try {
    for (detail::ServerImpl::EventLoop* loop : AllLoops()) {
      loop->work.emplace(loop->io.get_executor());
      threads.emplace_back([loop] {
        // A handler that throws is a bug; it must not end the server.
        while (true) {
          try {
            loop->io.run();
            loop->FlushLog();
            return;
          } catch (const std::exception& thrown) {
            LogLine(thrown.what());
          }
        }
      });
    }
  } catch (const std::exception& failure) {
    StopLoops();
    if (error != nullptr) {
      *error = std::string("its event threads could not start: ") + failure.what();
    }
    listeners.clear();
    return false;
  }
  asio::post(accepting.io, [this] {
    for (const auto& listener : listeners) {
      Accept(*listener);
    }
    if (options.exitAfterIdle.count() > 0) {
      WatchIdle();
    }
  });
  return true;
}

bool ResolverServer::Run(std::chrono::milliseconds drain) {
  detail::ServerImpl& s = *impl_;
  {
    std::unique_lock lock(s.stopMutex);
    s.stopChanged.wait(lock, [&s] { return s.stopRequested; });
  }
  if (s.threads.empty()) {
    return true;
  }
  s.stopping = true;
  asio::post(s.accepting.io, [&s] { s.CloseListeners(); });
  // Connections without a request in work (idle, or a head that never finished) go now;
  // those in work end after their answer.
  s.ForEachSession([](Session& session) { session.Shed(); });
  bool drained = false;
  {
    std::unique_lock lock(s.registry);
    drained = s.emptied.wait_for(lock, drain, [&s] { return s.sessions.empty(); });
  }
  if (!drained) {
    s.ForEachSession([](Session& session) { session.ForceClose(); });
  }
  // The workers end their work (bounded by its deadline) before the event threads stop, so
  // that no answer is handed to a context that is gone.
  s.service.Shutdown();
  {
    std::unique_lock lock(s.registry);
    s.emptied.wait_for(lock, std::chrono::seconds(5), [&s] { return s.sessions.empty(); });
  }
  s.StopLoops();
  return drained;
}

void ResolverServer::Stop() {
  detail::ServerImpl& s = *impl_;
  {
    std::lock_guard lock(s.stopMutex);
    s.stopRequested = true;
  }
  s.stopChanged.notify_all();
}

}  // namespace tolvane::resolver
