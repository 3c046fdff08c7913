// The router without sockets: a table of requests and what they are routed to.
#include "http/router.h"

#include <gtest/gtest.h>

namespace tolvane::resolver {
namespace {

// One request and all that the router must say about it. The two defaulted fields come last so
// that most rows can leave them out.
struct Row {
  const char* name;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  Route route;
  int status;  // of the refusal; 0 when routed
  // The path without its query. A path that is no route is logged as `-`, while a refused request
  // for a known one keeps its path, as the 405 and 414 rows show.
  std::string logPath;
  // Set only in the 405 rows; null means that no list of allowed methods may be given.
  const char* allow = nullptr;
  bool metrics = true;
};

TEST(Router, RoutesEachRequestByOneTable) {
  HostNames hosts;
  hosts.AddListening("127.0.0.1", 9502);
  hosts.AddServerName("resolver.example");
  // The Host field that most rows need to get past the host check. Exactly one is taken: none or
  // two give 400, and one that names another host gives 421.
  const std::vector<std::pair<std::string, std::string>> host = {{"Host", "127.0.0.1:9502"}};
  // Puts the good Host before the row's own fields, so that a loop row is judged by its loop field
  // alone. The row with two hosts uses it to send a second, equal one.
  const auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
    more.insert(more.begin(), host.begin(), host.end());
    return more;
  };
  // 8231 bytes in all; too long to route, yet its path is still logged.
  const std::string longTarget = "/resolve?url=https://p.example/" + std::string(8200, 'a');
  // Loop fields are matched by whole token. In `other-cdn; abc=1, Tolvane-Resolver ; x` the second
  // item without its parameter is this service, whatever the case, so 508; `tolvane-resolver2` is
  // another name. In Via the name must follow the protocol version, so a bare `tolvane-resolver`
  // item does not count. In the absolute form the target's host is the one checked, which is why
  // `Host: x` does no harm there.
  const Row rows[] = {
      {"page", "GET", "/resolve?url=https://p.example/", host, Route::kResolvePage, 0, "/resolve"},
      {"json", "GET", "/api/resolve?url=https://p.example/", host, Route::kResolveJson, 0,
       "/api/resolve"},
      {"health", "GET", "/healthz", host, Route::kHealth, 0, "/healthz"},
      {"poster", "GET", "/pl.png", host, Route::kPoster, 0, "/pl.png"},
      {"metrics", "GET", "/metrics", host, Route::kMetrics, 0, "/metrics"},
      {"metrics missing", "GET", "/metrics", host, Route::kNone, 404, "/metrics", nullptr, false},
      {"head", "HEAD", "/healthz", host, Route::kHealth, 0, "/healthz"},
      {"other path", "GET", "/elsewhere?url=x", host, Route::kNone, 404, "-"},
      {"a route's prefix", "GET", "/resolver", host, Route::kNone, 404, "-"},
      {"method", "POST", "/resolve?url=x", host, Route::kNone, 405, "/resolve", kAllowedMethods},
      {"lower-case method", "get", "/healthz", host, Route::kNone, 405, "/healthz",
       kAllowedMethods},
      {"absolute form",
       "GET",
       "HTTP://resolver.example/healthz",
       {{"Host", "x"}},
       Route::kHealth,
       0,
       "/healthz"},
      {"absolute form, query only", "GET", "http://resolver.example?url=x", host, Route::kNone, 404,
       "-"},
      {"no host", "GET", "/healthz", {}, Route::kNone, 400, "/healthz"},
      {"two hosts", "GET", "/healthz", with({{"host", "127.0.0.1:9502"}}), Route::kNone, 400,
       "/healthz"},
      {"other host",
       "GET",
       "/healthz",
       {{"Host", "attacker.example"}},
       Route::kNone,
       421,
       "/healthz"},
      {"long line", "GET", longTarget, host, Route::kNone, 414, "/resolve"},
      // Loops: this service's own token is refused, another CDN's is not.
      {"own CDN-Loop", "GET", "/healthz", with({{"CDN-Loop", "tolvane-resolver"}}), Route::kNone,
       508, "/healthz"},
      {"own CDN-Loop in a list", "GET", "/healthz",
       with({{"cdn-loop", "other-cdn; abc=1, Tolvane-Resolver ; x"}}), Route::kNone, 508,
       "/healthz"},
      {"another CDN-Loop", "GET", "/healthz", with({{"CDN-Loop", "other-cdn, tolvane-resolver2"}}),
       Route::kHealth, 0, "/healthz"},
      {"own Via", "GET", "/healthz", with({{"Via", "1.0 fred, 1.1 tolvane-resolver (x)"}}),
       Route::kNone, 508, "/healthz"},
      {"another Via", "GET", "/healthz", with({{"Via", "1.1 nginx, tolvane-resolver"}}),
       Route::kHealth, 0, "/healthz"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RoutedRequest request;
    request.method = row.method;
    request.target = row.target;
    request.peer = "127.0.0.1";
    for (const auto& [name, value] : row.headers) {
      request.headers.emplace_back(name, value);
    }
    RouterSettings settings;
    // The settings hold pointers, so `hosts` must outlive the call.
    settings.hosts = &hosts;
    settings.metrics = row.metrics;
    const Routing routing = RouteRequest(request, settings);
    EXPECT_EQ(routing.route, row.route);
    // Zero stands for no error, so a routed row also proves that nothing was refused.
    EXPECT_EQ(routing.error ? Describe(*routing.error).status : 0, row.status);
    EXPECT_EQ(routing.logPath, row.logPath);
    // Compares text, and takes two nulls as equal, which a plain string comparison could not.
    EXPECT_STREQ(routing.allow, row.allow);
    // HEAD is routed like GET and differs only in this flag.
    EXPECT_EQ(routing.headOnly, row.method == "HEAD");
    EXPECT_EQ(routing.json, row.logPath == "/api/resolve");
  }
}

TEST(Router, NamesTheClientATrustedProxySaw) {
  HostNames hosts;
  // The Host sent below names no port, which for http means 80.
  hosts.AddListening("127.0.0.1", 80);
  TrustedProxies trusted;
  ASSERT_TRUE(trusted.Add("127.0.0.1"));
  const struct {
    const char* peer;
    std::vector<std::pair<std::string, std::string>> forwarded;
    const char* client;
  } rows[] = {
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      // Two fields are one list, the second after the first: the right-most counts.
      {"127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.9"}, {"x-forwarded-for", "198.51.100.7"}},
       "198.51.100.7"},
      {"127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "127.0.0.1"}},
       "203.0.113.9"},
      // An untrusted peer is the client, whatever it says.
      {"192.0.2.1", {{"X-Forwarded-For", "203.0.113.9"}}, "192.0.2.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.peer);
    RoutedRequest request;
    request.method = "GET";
    request.target = "/healthz";
    request.peer = row.peer;
    request.headers.emplace_back("Host", "127.0.0.1");
    // Each pair is sent as a field of its own, so joining them in order is left to the router.
    for (const auto& [name, value] : row.forwarded) {
      request.headers.emplace_back(name, value);
    }
    RouterSettings settings;
    settings.hosts = &hosts;
    settings.trusted = &trusted;
    const Routing routing = RouteRequest(request, settings);
    // A missing client ends the test here, before it is dereferenced below.
    ASSERT_TRUE(routing.client);
    EXPECT_EQ(routing.client->Text(), row.client);
  }
  // Calls the joining step directly: names match in any case, the Host between the two is passed
  // over, and `a` and `b, c` become one list in the order they came.
  RoutedRequest joined;
  joined.headers = {{"X-Forwarded-For", "a"}, {"Host", "h"}, {"X-FORWARDED-FOR", "b, c"}};
  EXPECT_EQ(JoinedFields(joined, "x-forwarded-for"), "a, b, c");
}

}  // namespace
}  // namespace tolvane::resolver
