/*
 * Turns a parsed request into a Routing in one pass, with no state kept between calls.
 * RouteRequest first fills what an answer of either kind needs (client, HEAD, log path, JSON),
 * then runs its checks in a fixed order, the first failure ending the pass through Refused. The
 * string helpers above it compare names and split comma-separated lists; the Via and CDN-Loop
 * tests use them on fields that JoinedFields has merged. Only a request that passes every check
 * gets a route and its origin-form target.
 */
#include "http/router.h"

#include "address/service_loop.h"

namespace tolvane::resolver {
namespace {

struct RouteEntry {
  std::string_view path;
  Route route;
};

// The routes, in one place: the log names a request by its entry's path.
constexpr RouteEntry kRoutes[] = {
    {"/resolve", Route::kResolvePage}, {"/api/resolve", Route::kResolveJson},
    {"/healthz", Route::kHealth},      {"/pl.png", Route::kPoster},
    {"/metrics", Route::kMetrics},
};

// ASCII only, whatever the locale: bytes outside A to Z come back unchanged.
char LowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Without allocating: every request's fields are compared with a few names.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) {
      return false;
    }
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  // The last such character exists because the first does: " a b " gives first 1, last 3 and so
  // length 3, "a b".
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Calls `each` with every comma-separated element of `list`, trimmed, empty ones skipped.
template <typename Each>
bool AnyElement(std::string_view list, Each each) {
  while (true) {
    const std::size_t comma = list.find(',');
    // On the last element comma is npos, and substr then takes all that is left.
    const std::string_view element = Trimmed(list.substr(0, comma));
    if (!element.empty() && each(element)) {
      return true;
    }
    if (comma == std::string_view::npos) {
      return false;
    }
    list.remove_prefix(comma + 1);
  }
}

// Takes the routing filled so far and keeps its client, headOnly, logPath and json, so that a
// refusal is still logged and formatted like an answer to the same request.
Routing Refused(Routing routing, RequestError error, std::string message, bool close) {
  routing.route = Route::kNone;
  routing.error = error;
  routing.message = std::move(message);
  routing.close = close;
  return routing;
}

}  // namespace

std::string JoinedFields(const RoutedRequest& request, std::string_view name) {
  std::string joined;
  for (const auto& [field, value] : request.headers) {
    if (!EqualNoCase(field, name)) {
      continue;
    }
    if (!joined.empty()) {
      joined += ", ";
    }
    joined.append(value.data(), value.size());
  }
  return joined;
}

// Via: 1#( received-protocol RWS received-by [ RWS comment ] ); received-by is the second word.
bool ViaNames(std::string_view via, std::string_view token) {
  return AnyElement(via, [token](std::string_view element) {
    const std::size_t space = element.find_first_of(" \t");
    if (space == std::string_view::npos) {
      return false;
    }
    // The blanks go before the second cut, which would otherwise stop at once and leave an empty
    // name: "1.1 cache (edge)" gives "cache (edge)", then "cache".
    std::string_view by = Trimmed(element.substr(space));
    by = by.substr(0, by.find_first_of(" \t"));
    return EqualNoCase(by, token);
  });
}

// CDN-Loop: 1#( cdn-id *( OWS ";" OWS parameter ) ).
bool CdnLoopNames(std::string_view cdnLoop, std::string_view token) {
  return AnyElement(cdnLoop, [token](std::string_view element) {
    return EqualNoCase(Trimmed(element.substr(0, element.find(';'))), token);
  });
}

Routing RouteRequest(const RoutedRequest& request, const RouterSettings& settings) {
  Routing routing;
  // Comes before the checks, so that a refused request has its client too.
  if (settings.trusted != nullptr && !settings.trusted->Empty()) {
    routing.client =
        ClientAddress(request.peer, JoinedFields(request, "X-Forwarded-For"), *settings.trusted);
  }
  routing.headOnly = request.method == "HEAD";
  const std::string_view target = request.target;
  // The absolute form names the authority in the target, and it counts over the Host.
  std::string authority;
  std::string originForm(target);
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (StartsWithNoCase(target, scheme)) {
      // The search starts behind the scheme, whose own slashes would end the authority at once.
      // Without a path or query end is npos, and the count below, still larger than the rest, is
      // clamped by substr.
      const std::size_t end = target.find_first_of("/?", scheme.size());
      authority = std::string(target.substr(scheme.size(), end - scheme.size()));
      originForm = end == std::string_view::npos ? "/" : std::string(target.substr(end));
      if (!originForm.empty() && originForm.front() == '?') {
        originForm = "/" + originForm;
      }
      break;
    }
  }
  // A view into originForm, which must stay unchanged until the lookup is done. The match is
  // exact: "/resolve?url=a" finds "/resolve", while "/resolve/" finds nothing.
  const std::string_view path = std::string_view(originForm).substr(0, originForm.find('?'));
  const RouteEntry* entry = nullptr;
  for (const RouteEntry& candidate : kRoutes) {
    if (candidate.path == path) {
      entry = &candidate;
      routing.logPath = std::string(candidate.path);
    }
  }
  routing.json = entry != nullptr && entry->route == Route::kResolveJson;
  // The 10 bytes are two spaces and "HTTP/1.1": GET with a target of 8179 bytes makes 8192 and
  // passes, one byte more is refused.
  if (request.method.size() + target.size() + 10 > kMaxRequestLine) {
    return Refused(std::move(routing), RequestError::kRequestLine,
                   "The request line is longer than 8192 bytes.", true);
  }
  std::size_t hosts = 0;
  std::string_view host;
  for (const auto& [field, value] : request.headers) {
    if (EqualNoCase(field, "Host")) {
      ++hosts;
      host = value;
    }
  }
  // Holds for the absolute form as well: an authority in the target does not replace a missing
  // Host in HTTP/1.1. Two Host fields are refused in any version.
  if (hosts > 1 || (hosts == 0 && request.version >= 11)) {
    return Refused(std::move(routing), RequestError::kMalformed,
                   "An HTTP/1.1 request names its Host once.", true);
  }
  // An HTTP/1.0 request with neither Host nor authority has no name to check and goes on.
  if ((hosts == 1 || !authority.empty()) &&
      !settings.hosts->Allowed(!authority.empty() ? std::string_view(authority) : host)) {
    return Refused(std::move(routing), RequestError::kMisdirected,
                   "This resolver is not reached by that host name; see its --server-name.", true);
  }
  if (ViaNames(JoinedFields(request, "Via"), kServiceLoopToken) ||
      CdnLoopNames(JoinedFields(request, "CDN-Loop"), kServiceLoopToken)) {
    return Refused(std::move(routing), RequestError::kLoop,
                   "This request has come through this resolver already.", true);
  }
  // Tested before the path, so a POST to an unknown path gets the method error. From here on a
  // refusal does not itself end the connection.
  if (request.method != "GET" && request.method != "HEAD") {
    routing.allow = kAllowedMethods;
    return Refused(std::move(routing), RequestError::kMethod,
                   "This resolver answers GET requests only.", false);
  }
  if (entry == nullptr || (entry->route == Route::kMetrics && !settings.metrics)) {
    return Refused(std::move(routing), RequestError::kNotFound,
                   "This resolver answers /resolve?url=ADDRESS.", false);
  }
  routing.route = entry->route;
  routing.originForm = std::move(originForm);
  return routing;
}

}  // namespace tolvane::resolver
