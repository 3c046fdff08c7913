// One HTTP response as the server writes it: the head made here, the body from shared answer
// bytes (a resolution's answer, the poster, written from where they are kept, never copied)
// followed by bytes of its own.
#pragma once

#include <string>
#include <string_view>

#include "http/statuses.h"
#include "service/resolve_service.h"

namespace tolvane::resolver {

/// What a client is told to wait after a busy answer or one over its share of waiting work.
inline constexpr int kRetryAfterSeconds = 5;

struct Response {
  int status = 200;
  const char* type = "text/html; charset=utf-8";
  const char* cacheControl = "no-store";
  bool html = true;             ///< sends the HTML page's security headers
  int retryAfter = 0;           ///< seconds, for Retry-After; 0: none
  const char* allow = nullptr;  ///< for Allow (a 405)
  bool close = false;           ///< ends the connection after it
  AnswerRef answer;             ///< its html, or its json when `json`
  bool json = false;
  const std::string* shared = nullptr;  ///< static bytes (the poster)
  std::string own;                      ///< appended after the shared bytes
  const char* cause = nullptr;          ///< a failure's cause, for the log

  /// The shared part of the body (may be empty).
  [[nodiscard]] std::string_view SharedBytes() const;
  [[nodiscard]] std::size_t ContentLength() const { return SharedBytes().size() + own.size(); }
};

/// The answer to a request that failed before any resolution, as an HTML page or JSON.
Response FailureResponse(RequestError error, std::string_view message, bool json);

/// The response for one of the service's answers; `page` is the page as requested, which the
/// JSON form of a found answer ends with.
Response AnswerResponse(const AnswerRef& answer, std::string_view page, bool json);

/// Replaces `head` with the status line and headers of `response` (Date once a second per
/// thread, Connection from `keepAlive`), ending with the blank line.
void WriteResponseHead(const Response& response, bool keepAlive, std::string& head);

/// Appends the decimal digits of `value`.
void AppendNumber(std::string& out, std::uint64_t value);

/// "2026-12-25T00:00:00Z", the request log's time stamp, formatted once a second per thread.
const char* LogTimeStamp();

/// Appends the operator's line for a request the server failed on, to go before its request
/// line: "TIME tolvane-resolver: CLIENT PATH failed: WHAT\n". `what` (an exception's what())
/// is cut to kMaxFailureText bytes and its control bytes are written as '?', so that the line
/// stays one line of the log whatever the exception says.
void AppendFailureLine(std::string& line, std::string_view client, std::string_view path,
                       std::string_view what);
inline constexpr std::size_t kMaxFailureText = 512;

}  // namespace tolvane::resolver
