// The libcurl page fetch against real HTTP servers on loopback: the page fetch contract that
// every backend meets, then what only this one does (its exact headers, redirects, the proxy
// from the environment, the default body cap).
#include "fetch_curl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fetch_contract_test.h"
#include "loopback_server.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

// Runs the shared suite on gtk::NativePageFetcher, then drives the same type through FetchPage
// against servers scripted for each test. FetchPage shows a failure only as an empty body, so
// several tests also check which requests the server recorded. The proxy test changes the process
// environment and unsets the proxy variables before its checks, because a proxy left set would
// affect later fetches in the same process.
std::string Body(const ByteBuffer& buffer) {
  return std::string(buffer.View());
}

INSTANTIATE_TYPED_TEST_SUITE_P(Curl, FetchContract, ::testing::Types<gtk::NativePageFetcher>);

TEST(FetchCurl, SendsExactlyTheseHeaders) {
  LoopbackServer server(Answer(Ok("hello")));
  gtk::NativePageFetcher fetcher;
  EXPECT_EQ(Body(fetcher.FetchPage(ByteText(server.Base() + "/resolve?url=x"))), "hello");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1U);
  // The whole request is compared, so an added, missing or reordered header fails here although
  // the shared suite would accept it.
  EXPECT_EQ(requests[0],
            "GET /resolve?url=x HTTP/1.0\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.Port()) +
                "\r\n"
                "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)\r\n"
                "Accept: */*\r\n"
                "Pragma: no-cache\r\n"
                "Cache-Control: no-cache\r\n"
                "\r\n");
}

TEST(FetchCurl, FollowsRedirectsOnlyWithinHttp) {
  LoopbackServer target(Answer(Ok("arrived")));
  const std::string to = target.Base() + "/end";
  struct Case {
    std::string location;
    std::string body;
  };
  const std::vector<Case> cases = {
      {to, "arrived"},
      {"file:///etc/hostname", ""},
      {"ftp://127.0.0.1:" + std::to_string(target.Port()) + "/x", ""},
      {"gopher://127.0.0.1/", ""},
  };
  for (const Case& c : cases) {
    // The redirect carries a body of its own, so an empty result shows that a refused redirect
    // does not fall back to the redirect page's text.
    LoopbackServer server(Answer("HTTP/1.0 302 Found\r\nLocation: " + c.location +
                                 "\r\nContent-Length: 9\r\n\r\nredirect!"));
    gtk::NativePageFetcher fetcher;
    EXPECT_EQ(Body(fetcher.FetchPage(ByteText(server.Base() + "/start"))), c.body) << c.location;
  }
}

TEST(FetchCurl, StopsAfterTenRedirects) {
  LoopbackServer server([](const std::string& request, Connection& out) {
    // /hop/N sends on to /hop/N+1.
    const std::string line = RequestLine(request);
    // Skips the nine characters of "GET /hop/"; atoi then stops at the space, so "GET /hop/3
    // HTTP/1.0" gives 3 and the answer points to /hop/4.
    const int n = std::atoi(line.c_str() + std::string("GET /hop/").size());
    out.Send("HTTP/1.0 302 Found\r\nLocation: /hop/" + std::to_string(n + 1) + "\r\n\r\n");
  });
  gtk::NativePageFetcher fetcher;
  EXPECT_EQ(Body(fetcher.FetchPage(ByteText(server.Base() + "/hop/0"))), "");
  EXPECT_EQ(server.Requests().size(), 11U);  // the first request and ten redirects
}

TEST(FetchCurl, BodyIsCutAt64MiB) {
  constexpr std::size_t kCap = std::size_t{64} << 20;
  LoopbackServer server([](const std::string&, Connection& out) {
    out.Send("HTTP/1.0 200 OK\r\n\r\n");
    const std::string chunk(1 << 20, 'z');
    // Offers up to 80 MiB, 16 more than the cap, and stops early once Send reports false. No
    // Content-Length is sent, so the cut has to come from counting the bytes received.
    for (int i = 0; i < 80 && out.Send(chunk); ++i) {
    }
  });
  gtk::NativePageFetcher fetcher;
  const ByteBuffer body = fetcher.FetchPage(ByteText(server.Base() + "/"));
  EXPECT_EQ(body.Size(), kCap);
}

TEST(FetchCurl, UsesTheProxyFromTheEnvironment) {
  LoopbackServer proxy(Answer(Ok("via proxy")));
  ::setenv("http_proxy", proxy.Base().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // The same fetcher makes both requests, so a change to no_proxy after its construction must
  // still take effect.
  gtk::NativePageFetcher fetcher;
  const std::string body = Body(fetcher.FetchPage(ByteText("http://video.invalid/page?id=1#t")));
  ::setenv("no_proxy", "video.invalid", 1);
  const std::string bypassed = Body(fetcher.FetchPage(ByteText("http://video.invalid/")));
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  EXPECT_EQ(body, "via proxy");
  EXPECT_EQ(bypassed, "");  // no proxy for it, and the name does not resolve
  const auto requests = proxy.Requests();
  // A single request shows that the second fetch did not go through the proxy.
  ASSERT_EQ(requests.size(), 1U);
  // A proxy is sent the full address with scheme and host instead of just the path, and the
  // fragment is still cut.
  EXPECT_EQ(RequestLine(requests[0]), "GET http://video.invalid/page?id=1 HTTP/1.0");
}

}  // namespace
}  // namespace tolvane::testing
