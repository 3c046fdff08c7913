/*
 * Serves the resolver over HTTP, with the same lookup answered as an HTML page or as JSON, plus a
 * health check and a poster image. The constructor wires everything: a pre-routing hook starts a
 * per-thread note, the shared resolve lambda adds the host and cache use to it, and the logger
 * prints and clears it. Failures found in a handler get their body there, while the error handler
 * fills in only empty ones. Bind must succeed before Run, which serves until Stop is called.
 */
#include "server.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <variant>

#include "answer_page.h"
#include "request_address.h"

namespace tolvane::resolver {
namespace {

using Clock = std::chrono::steady_clock;

// What the handler of the request on this thread learnt, for the log line the server's logger
// writes after the answer (the logger runs on the thread that handled the request).
struct RequestNote {
  // Empty when the pre-routing hook did not run for a request; the log then shows "-" as its
  // duration.
  std::optional<Clock::time_point> start;
  std::string host = "-";
  std::string cache = "-";
};
// A worker thread handles one request at a time, so a note per thread needs no lock.
thread_local RequestNote note;

const char* TitleFor(int status) {
  switch (status) {
    case 400:
      return "Bad request";
    case 403:
      return "Address refused";
    case 404:
      return "Not found";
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

// The no-referrer policy matters because this page's own address carries the requested page
// address in its query, which would otherwise go along with requests the page makes.
void SetHtml(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_header("Content-Security-Policy", kContentSecurityPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(body), "text/html; charset=utf-8");
}

void SetJson(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(body), "application/json");
}

// Names only the failures of reading the request's address; a failed resolve brings its own code
// in the outcome.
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

// Fields are time, status, duration, cache use, path and page host, with "-" for what is not
// known.
void LogLine(const httplib::Request& req, const httplib::Response& res) {
  char when[32] = "-";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) != nullptr) {
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  }
  std::string duration = "-";
  if (note.start) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *note.start);
    char text[32];
    // Microseconds are divided by 1000 to keep a decimal: 12345 prints as "12.3ms".
    std::snprintf(text, sizeof text, "%.1fms", static_cast<double>(elapsed.count()) / 1000.0);
    duration = text;
  }
  // The page's host only: the path and query of a page address may carry tokens.
  std::fprintf(stderr, "%s %d %s %s %s %s\n", when, res.status, duration.c_str(),
               note.cache.c_str(), req.path.c_str(), note.host.c_str());
  // Cleared so that a later request on this thread that never reaches the pre-routing hook does
  // not log this one's host and start.
  note = RequestNote{};
}

}  // namespace

ResolverServer::ResolverServer(ResolveService& service, std::size_t threads)
    : server_(std::make_unique<httplib::Server>()), service_(service) {
  httplib::Server& server = *server_;
  // The library takes ownership of the returned pool. A kept-alive connection holds its worker
  // while idle, so the five-second time-out below also bounds how long a quiet client occupies a
  // thread.
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(5);
  server.set_payload_max_length(1024);  // GET only: no request has a body of use

  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    note = RequestNote{};
    note.start = Clock::now();
    // Unhandled lets routing go on to the handlers below.
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The routes capture this lambda by copy, since the local ends with the constructor while the
  // handlers live on in the server.
  auto resolve = [this](const httplib::Request& req, httplib::Response& res, bool json) {
    // The code appears only in JSON; the HTML page shows a title derived from the status instead.
    auto fail = [&](int status, const std::string& code, const std::string& message) {
      if (json) {
        SetJson(res, status, ErrorJson(code, message));
      } else {
        SetHtml(res, status, ErrorPage(TitleFor(status), message));
      }
    };
    // The 2 counts the spaces between the three parts: "GET /resolve?url=x HTTP/1.1" is 3 + 14 + 8
    // + 2 = 27. The line ending is not counted.
    if (req.method.size() + req.target.size() + req.version.size() + 2 > kMaxRequestLine) {
      fail(414, "too-long", "The request line is longer than 8192 bytes.");
      return;
    }
    auto address = RequestAddress(req.target);
    if (const auto* error = std::get_if<AddressError>(&address)) {
      fail(error->status, ErrorCode(error->status), error->message);
      return;
    }
    const Url& page = std::get<Url>(address);
    // Noted before resolving, so that a failed lookup is logged with its host too.
    note.host = page.host;
    CacheUse use = CacheUse::kMiss;
    const Outcome outcome = service_.Resolve(page, &use);
    note.cache = CacheUseName(use);
    if (!outcome.found) {
      fail(outcome.status, outcome.error, outcome.message);
      return;
    }
    if (json) {
      SetJson(res, 200, AnswerJson(page.href, *outcome.found));
    } else {
      SetHtml(res, 200, AnswerPage(*outcome.found));
    }
  };

  server.Get("/resolve", [resolve](const httplib::Request& req, httplib::Response& res) {
    resolve(req, res, false);
  });
  server.Get("/api/resolve", [resolve](const httplib::Request& req, httplib::Response& res) {
    resolve(req, res, true);
  });
  server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain; charset=utf-8");
  });
  server.Get("/pl.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "max-age=86400");
    res.set_content(PosterPng(), "image/png");
  });
  // Statuses the library sets itself (unknown paths, a target over its 8 KiB limit, a
  // malformed request) get a short page too.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // The library also calls this for error statuses set by the handlers above; the check keeps
    // their bodies, such as the JSON of a failed lookup.
    if (res.body.empty()) {
      const int status = res.status;
      std::string message = status == 404   ? "This resolver answers /resolve?url=ADDRESS."
                            : status == 414 ? "The request line is longer than 8192 bytes."
                                            : "The request could not be read.";
      SetHtml(res, status, ErrorPage(TitleFor(status), message));
    }
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        // The exception is not inspected, so its text does not reach the client.
        SetHtml(res, 500, ErrorPage("Error", "The resolver failed on this request."));
      });
  server.set_logger(&LogLine);
}

ResolverServer::~ResolverServer() = default;

int ResolverServer::Bind(const std::string& host, int port) {
  // Port 0 lets the system choose a free port, and the chosen number is returned. Either way -1
  // means that binding failed.
  if (port == 0) {
    return server_->bind_to_any_port(host);
  }
  return server_->bind_to_port(host, port) ? port : -1;
}

// Blocks the calling thread, so Stop has to come from another one.
void ResolverServer::Run() {
  server_->listen_after_bind();
}

void ResolverServer::Stop() {
  server_->stop();
}

}  // namespace tolvane::resolver
