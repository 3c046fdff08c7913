// The one table from what went wrong to what the HTTP answer says: its status, the title of
// its HTML page and the code of its JSON form.
#pragma once

#include "service/resolve_error.h"

namespace tolvane::resolver {

/// Failures of the request itself, found before any resolution.
enum class RequestError {
  kNotFound,      ///< another path
  kMethod,        ///< not GET or HEAD
  kMalformed,     ///< not HTTP, or HTTP/1.1 without a Host
  kMisdirected,   ///< a Host (or absolute-form authority) this service is not reached by
  kRequestLine,   ///< the request line is over kMaxRequestLine
  kHeadTooLarge,  ///< the request head is over its limit
  kBodyTooLarge,  ///< a request body over its limit
  kLoop,          ///< the request came through this service already (Via or CDN-Loop)
  kInternal,      ///< the resolver failed on this request
};

struct StatusInfo {
  int status;
  const char* title;  ///< the HTML page's title
  const char* code;   ///< the JSON answer's "error"
};

const StatusInfo& Describe(ResolveError error);
const StatusInfo& Describe(RequestError error);

inline int StatusOf(ResolveError error) {
  return Describe(error).status;
}

}  // namespace tolvane::resolver
