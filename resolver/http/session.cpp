#include "http/session.h"

#include <algorithm>
#include <array>
#include <exception>
// clang-format off
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
// clang-format on

#include "http/answer_page.h"

namespace tolvane::resolver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The request head: the request line (kMaxRequestLine) and headers of ordinary size. A body
// is of no use to any route; a small one is read and dropped so that the connection stays in
// step.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::uint64_t kMaxBody = 64 * 1024;
constexpr auto kRefusingHeadTime = std::chrono::milliseconds(1000);

}  // namespace

Session::Session(const SessionShared& shared, EventLoop& loop, tcp::socket socket,
                 std::string address, bool refusing)
    : shared_(shared),
      loop_(loop),
      address_(std::move(address)),
      refusing_(refusing),
      stream_(std::move(socket)),
      deadline_(stream_.get_executor()) {
  Mark(Phase::kHead);
}

Session::~Session() {
  StopWaiting();
  EndWork();
  shared_.registry->Unregister(*this);
  if (refusing_) {
    shared_.registry->RefusingEnded();
  }
}

void Session::Start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHead(); });
}

void Session::Shed() {
  Post([this] {
    if (CurrentPhase() == Phase::kBusy) {
      keepAlive_ = false;
    } else {
      Close();
    }
  });
}

void Session::ForceClose() {
  Post([this] { Close(); });
}

template <typename Action>
void Session::Post(Action action) {
  try {
    asio::post(stream_.get_executor(), [self = shared_from_this(), action] { action(); });
  } catch (const std::exception&) {
    // No memory for the handler: the connection's own time-outs end it.
  }
}

void Session::ReadHead() {
  if (closed_) {
    return;
  }
  Mark(Phase::kHead);
  parser_.emplace();
  parser_->header_limit(kMaxHead);
  parser_->body_limit(kMaxBody);
  stream_.expires_after(refusing_ ? kRefusingHeadTime : shared_.options->headTimeout);
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
}

// Between requests: wait for the first byte of the next one, then give it the head time.
void Session::WaitForNext() {
  if (buffer_.size() > 0) {
    ReadHead();  // pipelined: the next request is here already
    return;
  }
  Mark(Phase::kIdle);
  stream_.expires_after(shared_.options->idleTimeout);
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

void Session::OnRead(beast::error_code ec) {
  if (closed_) {
    return;
  }
  if (!ec) {
    try {
      Handle(parser_->get());
    } catch (const std::exception& failure) {
      Fail(failure.what());
    } catch (...) {
      Fail("an exception of no standard type");
    }
    return;
  }
  Begin();
  keepAlive_ = false;
  if (ec == http::error::header_limit) {
    Send(FailureResponse(RequestError::kHeadTooLarge,
                         "The request head is longer than 16384 bytes.", false));
  } else if (ec == http::error::body_limit) {
    Send(FailureResponse(RequestError::kBodyTooLarge, "This resolver takes no request body.",
                         false));
  } else if (&ec.category() == &http::make_error_code(http::error::bad_target).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message) {
    Send(FailureResponse(RequestError::kMalformed,
                         "The request is not HTTP as this resolver reads it.", false));
  } else {
    Close();  // the peer left, or its head did not arrive in time
  }
}

// A request the server itself failed on (a bug, or no memory): the operator's line names the
// exception, the client is answered 500 and the connection ends.
void Session::Fail(std::string_view what) {
  try {
    std::string line;
    AppendFailureLine(line, client_, path_, what);
    loop_.log.Add(line);
  } catch (const std::exception&) {
    // No memory for the line: the request's own line still says 500.
  }
  keepAlive_ = false;
  Send(FailureResponse(RequestError::kInternal, "The resolver failed on this request.", json_));
}

void Session::Begin() {
  Mark(Phase::kBusy);
  if (!inWork_) {
    inWork_ = true;
    shared_.activity->Began();
  }
  start_ = Clock::now();
  ++serial_;
  path_ = "-";
  host_ = "-";
  cache_ = "-";
  cause_ = nullptr;
  client_ = address_;
  clientKey_.clear();
  status_ = 0;
  keepAlive_ = true;
  headOnly_ = false;
  json_ = false;
}

void Session::Handle(const http::request<http::string_body>& request) {
  Begin();
  RoutedRequest& routed = routed_;  // its field list keeps its capacity between requests
  routed.headers.clear();
  routed.method = std::string_view(request.method_string().data(), request.method_string().size());
  routed.target = std::string_view(request.target().data(), request.target().size());
  routed.version = request.version();
  routed.peer = address_;
  for (const auto& field : request) {
    routed.headers.emplace_back(
        std::string_view(field.name_string().data(), field.name_string().size()),
        std::string_view(field.value().data(), field.value().size()));
  }
  RouterSettings settings;
  settings.hosts = shared_.hosts;
  settings.trusted = &shared_.options->trustedProxies;
  settings.metrics = shared_.seams->metrics != nullptr;
  Routing routing = RouteRequest(routed, settings);

  // As the limits count it, after the trusted proxies' X-Forwarded-For; the log names the
  // client so only behind a trusted proxy, else the peer as it connected.
  if (!shared_.options->trustedProxies.Empty()) {
    clientKey_ = ConnectionRegistry::KeyOf(routing.client, address_);
    if (routing.client) {
      client_ = routing.client->Text();
    }
    shared_.registry->CountUnder(*this, clientKey_);
  }
  keepAlive_ = request.keep_alive() && !shared_.stopping->load() && !refusing_ && !routing.close;
  headOnly_ = routing.headOnly;
  json_ = routing.json;
  path_ = routing.logPath;
  switch (routing.route) {
    case Route::kNone: {
      Response failure = FailureResponse(*routing.error, routing.message, json_);
      failure.allow = routing.allow;
      Send(std::move(failure));
      return;
    }
    case Route::kResolvePage:
    case Route::kResolveJson:
      Resolve(routing.originForm);
      return;
    case Route::kMetrics: {
      Response metrics;
      metrics.type = "text/plain; version=0.0.4; charset=utf-8";
      metrics.html = false;
      metrics.own = shared_.seams->metrics->Render();
      Send(std::move(metrics));
      return;
    }
    case Route::kHealth: {
      Response health;
      health.type = "text/plain; charset=utf-8";
      health.html = false;
      health.own = "ok\n";
      Send(std::move(health));
      return;
    }
    case Route::kPoster: {
      Response poster;
      poster.type = "image/png";
      poster.html = false;
      poster.cacheControl = "max-age=86400";
      poster.shared = &PosterPng();
      Send(std::move(poster));
      return;
    }
  }
}

void Session::Resolve(const std::string& target) {
  ResolveService& service = *shared_.service;
  auto address = loop_.addresses.Read(target);
  if (const auto* error = std::get_if<AddressError>(&address)) {
    Send(AnswerResponse(service.Failure(error->error, error->message), {}, json_));
    return;
  }
  const std::shared_ptr<const Url> held = std::get<std::shared_ptr<const Url>>(address);
  const Url& page = *held;
  host_ = page.host;
  if (AnswerRef cached = service.Cached(page)) {
    cache_ = CacheUseName(CacheUse::kHit);
    Send(AnswerResponse(cached, page.href, json_));
    return;
  }
  if (clientKey_.empty()) {
    clientKey_ = ConnectionRegistry::KeyOf(ParseIpAddress(address_), address_);
  }
  if (refusing_) {
    // Turned away for want of a connection: what costs a worker is not done for it.
    Send(AnswerResponse(service.Failure(ResolveError::kBusy,
                                        "The resolver has no free connection; try again later."),
                        {}, json_));
    return;
  }
  // One client waits on a bounded share of the uncached work: behind a proxy, its requests
  // would otherwise hold the instance's connections for everyone.
  if (!shared_.registry->BeginWaiting(clientKey_)) {
    if (shared_.seams->metrics != nullptr) {
      shared_.seams->metrics->CountRateLimited();
    }
    Response limited = AnswerResponse(
        service.Failure(ResolveError::kRateLimited,
                        "Too many of this client's requests are waiting already; try again "
                        "later."),
        {}, json_);
    limited.retryAfter = kRetryAfterSeconds;
    Send(std::move(limited));
    return;
  }
  countedWaiting_ = true;
  // The deadline runs from the request's arrival and covers the wait for a worker too; the
  // timer answers at the deadline whatever the work is doing.
  const auto deadline = start_ + service.Options().timeout;
  const std::uint64_t serial = serial_;
  waiting_ = true;
  deadline_.expires_at(deadline + std::chrono::milliseconds(250));
  deadline_.async_wait([self = shared_from_this(), serial](beast::error_code ec) {
    if (ec || serial != self->serial_ || !self->waiting_ || self->closed_) {
      return;
    }
    self->StopWaiting();
    self->cache_ = CacheUseName(CacheUse::kMiss);
    self->Send(AnswerResponse(
        self->shared_.service->Failure(ResolveError::kTimeout,
                                       "The page was not examined within the time-out."),
        {}, self->json_));
  });
  ResolveService::Admit admit;
  if (shared_.seams->limiter != nullptr) {
    admit = [limiter = shared_.seams->limiter, metrics = shared_.seams->metrics,
             client = clientKey_]() noexcept {
      const Admission admission = limiter->Admit(client);
      if (!admission.allowed && metrics != nullptr) {
        metrics->CountRateLimited();
      }
      return admission;
    };
  }
  auto self = shared_from_this();
  service.Submit(
      page, deadline,
      [self, serial, href = page.href](AnswerRef answer, CacheUse use) {
        self->Post([self, serial, href, answer = std::move(answer), use] {
          if (serial != self->serial_ || !self->waiting_ || self->closed_) {
            return;  // answered at its deadline already, or the client left
          }
          self->StopWaiting();
          self->deadline_.cancel();
          self->cache_ = CacheUseName(use);
          self->Send(AnswerResponse(answer, href, self->json_));
        });
      },
      std::move(admit));
}

void Session::StopWaiting() {
  waiting_ = false;
  if (countedWaiting_) {
    countedWaiting_ = false;
    shared_.registry->EndWaiting(clientKey_);
  }
}

void Session::Send(Response response) {
  if (closed_) {
    return;
  }
  response_ = std::move(response);
  status_ = response_.status;
  cause_ = response_.cause;
  if (response_.close) {
    keepAlive_ = false;
  }
  WriteResponseHead(response_, keepAlive_, head_);
  std::array<asio::const_buffer, 3> buffers{asio::buffer(head_), asio::const_buffer(),
                                            asio::const_buffer()};
  if (!headOnly_) {
    const std::string_view shared = response_.SharedBytes();
    buffers[1] = asio::buffer(shared.data(), shared.size());
    buffers[2] = asio::buffer(response_.own);
  }
  stream_.expires_after(shared_.options->writeTimeout);
  asio::async_write(
      stream_, buffers,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWritten(ec); });
}

void Session::EndWork() {
  if (inWork_) {
    inWork_ = false;
    shared_.activity->Ended();
  }
}

void Session::OnWritten(beast::error_code ec) {
  Log();
  EndWork();
  response_ = Response{};
  if (ec || !keepAlive_ || shared_.stopping->load()) {
    Close();
    return;
  }
  WaitForNext();
}

// One line per request: "TIME CLIENT STATUS 0.3ms CACHE ROUTE HOST CAUSE", gathered by the
// event loop and written when it has run its ready handlers. CAUSE is a failure's typed cause,
// "-" for an answer.
void Session::Log() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_);
  std::string& line = line_;
  line.clear();
  line += LogTimeStamp();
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
  loop_.log.Add(line);
  if (shared_.seams->metrics != nullptr && status_ != 0) {
    shared_.seams->metrics->CountRequest(path_ == "-" ? "other" : path_, status_);
  }
}

void Session::Close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  StopWaiting();
  EndWork();
  deadline_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  shared_.registry->Unregister(*this);
}

}  // namespace tolvane::resolver
