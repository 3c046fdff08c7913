/*
 * Builds responses and turns them into the bytes of a head, with the log's time stamp and failure
 * line beside them. A failure's body lies wholly in the response's own bytes, while a resolution's
 * answer is referred to and at most a short JSON tail is added. The head is written from the
 * finished Response, as its Content-Length counts both parts. The head and the log lines take
 * their times from one cache per thread, which needs no lock.
 */
#include "http/reply_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include <boost/beast/http/status.hpp>
// clang-format on

#include "http/answer_page.h"
#include "log/log_line.h"

namespace tolvane::resolver {
namespace {

// The Date header and the log's time stamp change once a second: each event thread formats
// them once per second instead of once per request (strftime and the calendar stood out in
// profiles of cached answers).
struct SecondStamps {
  // -1 is also what std::time returns on failure, so a clock that fails on the first call leaves
  // the defaults below in place.
  std::time_t second = -1;
  char httpDate[64] = "";
  char logTime[32] = "-";
};

const SecondStamps& Stamps() {
  thread_local SecondStamps stamps;
  const std::time_t now = std::time(nullptr);
  if (now != stamps.second) {
    stamps.second = now;
    const std::tm utc = UtcCalendar(now);
    if (now != static_cast<std::time_t>(-1)) {
      std::strftime(stamps.httpDate, sizeof stamps.httpDate, "%a, %d %b %Y %H:%M:%S GMT", &utc);
      std::strftime(stamps.logTime, sizeof stamps.logTime, "%Y-%m-%dT%H:%M:%SZ", &utc);
    } else {
      stamps.httpDate[0] = '\0';
      std::snprintf(stamps.logTime, sizeof stamps.logTime, "-");
    }
  }
  return stamps;
}

}  // namespace

std::string_view Response::SharedBytes() const {
  // An answer goes before `shared`: when both are set, `shared` is not sent. The view points into
  // bytes the Response does not copy, so they have to outlive its use.
  if (answer) {
    return json ? answer->json : answer->html;
  }
  return shared != nullptr ? std::string_view(*shared) : std::string_view();
}

void AppendNumber(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room. It writes no
  // terminating zero, hence the length below.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

const char* LogTimeStamp() {
  // Points into this thread's buffer, which a call in a later second overwrites: copy it to keep
  // it.
  return Stamps().logTime;
}

void AppendFailureLine(std::string& line, std::string_view client, std::string_view path,
                       std::string_view what) {
  line += LogTimeStamp();
  line += " tolvane-resolver: ";
  line += client;
  line += ' ';
  line += path;
  line += " failed: ";
  AppendQuoted(line, what);
  line += '\n';
}

Response FailureResponse(RequestError error, std::string_view message, bool json) {
  const StatusInfo& info = Describe(error);
  Response response;
  response.status = info.status;
  response.cause = info.code;
  response.own = json ? ErrorJson(info.code, message) : ErrorPage(info.title, message);
  if (json) {
    response.type = "application/json";
    response.html = false;
  }
  return response;
}

Response AnswerResponse(const AnswerRef& answer, std::string_view page, bool json) {
  Response response;
  response.status = StatusOf(answer->outcome.error);
  // The outcome's own cause is the more exact one for the log; the error's general code stands in
  // when there is none.
  response.cause = answer->outcome.cause != nullptr ? answer->outcome.cause
                                                    : Describe(answer->outcome.error).code;
  response.answer = answer;
  response.json = json;
  if (answer->outcome.error == ResolveError::kBusy ||
      answer->outcome.error == ResolveError::kResources) {
    response.retryAfter = kRetryAfterSeconds;
  }
  if (answer->outcome.error == ResolveError::kRateLimited) {
    response.retryAfter =
        static_cast<int>(std::max<std::int64_t>(1, answer->outcome.retryAfter.count()));
  }
  if (json) {
    response.type = "application/json";
    response.html = false;
    if (answer->outcome.found) {
      // The kept JSON is the same for each request that shares the answer, so the page as this
      // client wrote it goes into `own`, sent after the shared bytes.
      response.own = AnswerJsonPage(page);
    }
  }
  return response;
}

void WriteResponseHead(const Response& response, bool keepAlive, std::string& head) {
  head.clear();
  head += "HTTP/1.1 ";
  AppendNumber(head, static_cast<std::uint64_t>(response.status));
  head += ' ';
  // Boost gives a placeholder text, not an empty one, for a status it does not know.
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response.status));
  head.append(reason.data(), reason.size());
  head += "\r\nDate: ";
  head += Stamps().httpDate;
  head += "\r\nContent-Type: ";
  head += response.type;
  head += "\r\nContent-Length: ";
  AppendNumber(head, response.ContentLength());
  head += "\r\nCache-Control: ";
  head += response.cacheControl;
  // Ends its own line, as each optional header below does, so any of them can be left out without
  // breaking the head.
  head += "\r\nX-Content-Type-Options: nosniff\r\n";
  if (response.html) {
    head += "Content-Security-Policy: ";
    head += kContentSecurityPolicy;
    head += "\r\nReferrer-Policy: no-referrer\r\n";
  }
  if (response.retryAfter > 0) {
    head += "Retry-After: ";
    AppendNumber(head, static_cast<std::uint64_t>(response.retryAfter));
    head += "\r\n";
  }
  if (response.allow != nullptr) {
    head += "Allow: ";
    head += response.allow;
    head += "\r\n";
  }
  // The second line break is the blank line that ends the head, so no header can be added after
  // this.
  head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
}

}  // namespace tolvane::resolver
