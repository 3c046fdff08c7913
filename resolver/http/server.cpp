#include "http/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>

#include "http/answer_page.h"
#include "http/request_address.h"

namespace tolvane::resolver {

using Clock = std::chrono::steady_clock;

// One request, from the moment its request line is read to its completion.
struct ResolverServer::Request {
  Clock::time_point start = Clock::now();
  std::shared_ptr<Job> job;  // set while or after the request is resolved on its own thread
  std::string target;        // as received
  std::string path;
  int status = 0;
  std::string host = "-";  // the page's host only: a page address's query may carry tokens
  std::string cache = "-";
};

namespace {

const char* TitleFor(int status) {
  switch (status) {
    case 400:
      return "Bad request";
    case 403:
      return "Address refused";
    case 404:
      return "Not found";
    case 405:
      return "Method not allowed";
    case 414:
      return "Request too long";
    case 422:
      return "No media found";
    case 502:
      return "Page could not be fetched";
    case 504:
      return "Time-out";
    default:
      return "Error";
  }
}

std::string ErrorCode(int status) {
  switch (status) {
    case 400:
      return "bad-request";
    case 414:
      return "too-long";
    default:
      return "error";
  }
}

struct Reply {
  int status = 200;
  std::string type;
  std::string body;
  bool html = false;
  const char* cacheControl = "no-store";
};

}  // namespace

// A resolution that runs on its own thread while its connection is suspended. The job outlives
// the request if the daemon drops the connection first.
struct ResolverServer::Job {
  MHD_Connection* connection = nullptr;
  Url page;
  bool json = false;
  std::string cache = "miss";
  std::optional<Reply> reply;
};

namespace {

Reply Html(int status, std::string body) {
  return Reply{status, "text/html; charset=utf-8", std::move(body), true};
}

Reply Failure(int status, const std::string& message, bool json, const std::string& code = {}) {
  if (json) {
    return Reply{status, "application/json",
                 ErrorJson(code.empty() ? ErrorCode(status) : code, message)};
  }
  return Html(status, ErrorPage(TitleFor(status), message));
}

Reply AnswerFor(const Url& page, const Outcome& outcome, bool json) {
  if (!outcome.found) {
    return Failure(outcome.status, outcome.message, json, outcome.error);
  }
  if (json) {
    return Reply{200, "application/json", AnswerJson(page.href, *outcome.found)};
  }
  return Html(200, AnswerPage(*outcome.found));
}

// A cached answer at once; otherwise nothing, and `request` holds the job to run.
std::optional<Reply> ResolveReply(ResolverServer& server, ResolverServer::Request& request,
                                  MHD_Connection* connection, bool json) {
  auto address = RequestAddress(request.target);
  if (const auto* error = std::get_if<AddressError>(&address)) {
    return Failure(error->status, error->message, json);
  }
  const Url& page = std::get<Url>(address);
  request.host = page.host;
  if (const auto cached = server.Service().Cached(page)) {
    request.cache = CacheUseName(CacheUse::kHit);
    return AnswerFor(page, *cached, json);
  }
  request.job = std::make_shared<ResolverServer::Job>();
  request.job->connection = connection;
  request.job->page = page;
  request.job->json = json;
  return std::nullopt;
}

std::optional<Reply> Route(ResolverServer& server, ResolverServer::Request& request,
                           MHD_Connection* connection, std::string_view method,
                           std::string_view version) {
  if (method.size() + request.target.size() + version.size() + 2 > kMaxRequestLine) {
    return Failure(414, "The request line is longer than 8192 bytes.", false);
  }
  if (method != "GET" && method != "HEAD") {
    return Failure(405, "This resolver answers GET requests only.", false);
  }
  if (request.path == "/resolve") {
    return ResolveReply(server, request, connection, false);
  }
  if (request.path == "/api/resolve") {
    return ResolveReply(server, request, connection, true);
  }
  if (request.path == "/healthz") {
    return Reply{200, "text/plain; charset=utf-8", "ok\n"};
  }
  if (request.path == "/pl.png") {
    Reply poster{200, "image/png", PosterPng()};
    poster.cacheControl = "max-age=86400";
    return poster;
  }
  return Failure(404, "This resolver answers /resolve?url=ADDRESS.", false);
}

void* OnRequestLine(void* cls, const char* uri, MHD_Connection*) noexcept {
  auto* server = static_cast<ResolverServer*>(cls);
  try {
    auto request = std::make_unique<ResolverServer::Request>();
    request->target = uri != nullptr ? uri : "";
    request->path = request->target.substr(0, request->target.find('?'));
    server->Began();
    return request.release();
  } catch (...) {
    return nullptr;
  }
}

void OnCompleted(void* cls, MHD_Connection*, void** reqCls, MHD_RequestTerminationCode) noexcept {
  auto* server = static_cast<ResolverServer*>(cls);
  std::unique_ptr<ResolverServer::Request> request(static_cast<ResolverServer::Request*>(*reqCls));
  *reqCls = nullptr;
  if (!request) {
    return;
  }
  char when[32] = "-";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) != nullptr) {
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - request->start);
  // The path is one of the fixed routes or cut short: a page address never appears here.
  const bool known = request->path == "/resolve" || request->path == "/api/resolve" ||
                     request->path == "/healthz" || request->path == "/pl.png";
  // Status 0: the daemon answered by itself (headers too large for its buffer, a broken
  // request) before any route ran.
  const std::string status = request->status == 0 ? "-" : std::to_string(request->status);
  std::fprintf(stderr, "%s %s %.1fms %s %s %s\n", when, status.c_str(),
               static_cast<double>(elapsed.count()) / 1000.0, request->cache.c_str(),
               known ? request->path.c_str() : "-", request->host.c_str());
  server->Ended();
}

MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char*, const char* method,
                    const char* version, const char*, size_t* uploadSize, void** reqCls) noexcept {
  auto* server = static_cast<ResolverServer*>(cls);
  auto* request = static_cast<ResolverServer::Request*>(*reqCls);
  if (request == nullptr) {
    return MHD_NO;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;  // a body is of no use to any route
    return MHD_YES;
  }
  Reply reply;
  if (request->job) {
    // Resumed: the job has its answer.
    if (!request->job->reply) {
      return MHD_NO;
    }
    reply = std::move(*request->job->reply);
    request->cache = request->job->cache;
  } else {
    try {
      auto routed = Route(*server, *request, connection, method != nullptr ? method : "",
                          version != nullptr ? version : "");
      if (!routed) {
        MHD_suspend_connection(connection);
        server->StartJob(request->job);
        return MHD_YES;
      }
      reply = std::move(*routed);
    } catch (...) {
      reply = Html(500, ErrorPage("Error", "The resolver failed on this request."));
    }
  }
  request->status = reply.status;
  MHD_Response* response =
      MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) {
    return MHD_NO;
  }
  MHD_add_response_header(response, "Content-Type", reply.type.c_str());
  MHD_add_response_header(response, "Cache-Control", reply.cacheControl);
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  if (reply.html) {
    MHD_add_response_header(response, "Content-Security-Policy", kContentSecurityPolicy);
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  }
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

unsigned EventThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 2u, 16u);
}

}  // namespace

ResolverServer::ResolverServer(ResolveService& service, std::size_t connections)
    : service_(service), connections_(connections) {}

ResolverServer::~ResolverServer() {
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
  }
}

void ResolverServer::Began() {
  std::lock_guard lock(mutex_);
  ++inFlight_;
}

void ResolverServer::Ended() {
  {
    std::lock_guard lock(mutex_);
    --inFlight_;
  }
  changed_.notify_all();
}

int ResolverServer::Bind(const std::string& host, int port) {
  sockaddr_in in4{};
  sockaddr_in6 in6{};
  const sockaddr* address = nullptr;
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  if (inet_pton(AF_INET, host.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    in4.sin_port = htons(static_cast<std::uint16_t>(port));
    address = reinterpret_cast<const sockaddr*>(&in4);
  } else if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    address = reinterpret_cast<const sockaddr*>(&in6);
    flags |= MHD_USE_IPv6;
  } else {
    return -1;
  }
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &OnAccess, this, MHD_OPTION_SOCK_ADDR, address,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(connections_), MHD_OPTION_THREAD_POOL_SIZE,
      EventThreads(), MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(32 * 1024), MHD_OPTION_URI_LOG_CALLBACK, &OnRequestLine, this,
      MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    return -1;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  return info != nullptr ? static_cast<int>(info->port) : port;
}

void ResolverServer::StartJob(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    ++jobs_;
  }
  auto run = [this, job] {
    CacheUse use = CacheUse::kMiss;
    Reply reply;
    try {
      reply = AnswerFor(job->page, service_.Resolve(job->page, &use), job->json);
    } catch (...) {
      reply = Html(500, ErrorPage("Error", "The resolver failed on this request."));
    }
    job->cache = CacheUseName(use);
    job->reply = std::move(reply);
    {
      std::lock_guard lock(resumeMutex_);
      if (!stopped_) {
        MHD_resume_connection(job->connection);
      }
    }
    {
      std::lock_guard lock(mutex_);
      --jobs_;
    }
    changed_.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();  // no thread to be had: resolve on the event thread rather than drop the request
  }
}

bool ResolverServer::Run(std::chrono::milliseconds drain) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopping_; });
  }
  if (daemon_ == nullptr) {
    return true;
  }
  // No new connections; the requests already read run to their answers.
  const MHD_socket listener = MHD_quiesce_daemon(daemon_);
  bool drained = false;
  {
    std::unique_lock lock(mutex_);
    drained = changed_.wait_for(lock, drain, [this] { return inFlight_ == 0 && jobs_ == 0; });
  }
  {
    std::lock_guard lock(resumeMutex_);
    stopped_ = true;
  }
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  if (listener != MHD_INVALID_SOCKET) {
    close(listener);
  }
  return drained;
}

void ResolverServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

}  // namespace tolvane::resolver
