// From a parsed request to what the server does with it: the routes in one table, and the
// checks every request passes first (its request line, its Host, the loop check, its method).
// Pure: no socket, no service; the session carries the decision out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/host_names.h"
#include "http/statuses.h"
#include "limits/client_address.h"

namespace tolvane::resolver {

/// What a request asks for.
enum class Route {
  kNone,         ///< refused: see Routing::error
  kResolvePage,  ///< /resolve: the answer page
  kResolveJson,  ///< /api/resolve: the JSON answer
  kHealth,       ///< /healthz
  kPoster,       ///< /pl.png
  kMetrics,      ///< /metrics, when the server counts
};

/// A request as the parser read it; names of `headers` in any case, in the order they came.
struct RoutedRequest {
  std::string_view method;
  std::string_view target;
  unsigned version = 11;  ///< 10 or 11
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string_view peer;  ///< the connection's peer address
};

/// What the routes depend on besides the request.
struct RouterSettings {
  const HostNames* hosts = nullptr;         ///< required
  const TrustedProxies* trusted = nullptr;  ///< none: the peer is the client
  bool metrics = false;                     ///< whether /metrics is served
};

struct Routing {
  Route route = Route::kNone;
  std::optional<RequestError> error;  ///< for Route::kNone
  std::string message;                ///< the error's sentence
  const char* allow = nullptr;        ///< the Allow of a 405
  bool close = false;                 ///< the connection ends after the answer
  bool json = false;                  ///< answers (and failures) in JSON
  bool headOnly = false;              ///< HEAD: the head alone
  /// The path for the log: one of the routes' paths, else "-" (a page address never reaches
  /// the log).
  std::string logPath = "-";
  std::string originForm;  ///< the target in origin form ("/resolve?url=..."), for resolving
  /// With trusted proxies, the client as the limits count it: the one a trusted proxy's
  /// X-Forwarded-For names (its fields read as one list), else the peer; nothing when neither
  /// is an address. Without any, nothing: the peer is the client.
  std::optional<IpAddress> client;
};

/// The methods every route answers.
inline constexpr char kAllowedMethods[] = "GET, HEAD";

/// The longest request line taken (method, target and version).
inline constexpr std::size_t kMaxRequestLine = 8192;

Routing RouteRequest(const RoutedRequest& request, const RouterSettings& settings);

/// The values of every field named `name` (any case), joined as one list with ", ".
std::string JoinedFields(const RoutedRequest& request, std::string_view name);

/// Whether a Via or CDN-Loop value names `token` as a hop (Via's received-by, CDN-Loop's
/// cdn-id), in any case.
bool ViaNames(std::string_view via, std::string_view token);
bool CdnLoopNames(std::string_view cdnLoop, std::string_view token);

}  // namespace tolvane::resolver
