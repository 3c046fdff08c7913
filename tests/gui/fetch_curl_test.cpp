// The libcurl page fetch against real HTTP servers on loopback.
#include "fetch_curl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

// Copies the bytes into a string that owns them, so a test can pass the temporary buffer FetchPage
// returns and compare the full length, NUL bytes included.
std::string Body(const ByteBuffer& buffer) {
  return std::string(buffer.View());
}

// The response is captured by value because the responder runs later, on the server's thread, when
// the caller's argument may be gone. It ignores the request, so each connection gets the same
// bytes.
LoopbackServer::Responder Answer(std::string response) {
  return [response](const std::string&, Connection& out) { out.Send(response); };
}

std::string Ok(std::string_view body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(FetchCurl, SendsOneGetWithTheFixedRequestHeaders) {
  LoopbackServer server(Answer(Ok("hello")));
  gtk::NativePageFetcher fetcher;
  EXPECT_EQ(Body(fetcher.FetchPage(ByteText(server.Base() + "/resolve?url=x"))), "hello");
  // The server records a request before it calls the responder, so once the fetch has returned the
  // answer, the record is there to read.
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1U);
  // Comparing the whole text also pins the order of the headers and fails on an extra one. Host is
  // built at run time because the port is ephemeral.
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

TEST(FetchCurl, RequestTargetIsCutAndEncoded) {
  struct Case {
    std::string object;  // what follows the authority in the address
    std::string target;  // what the request line carries
  };
  // Unsafe bytes are escaped one by one, so a space becomes %20 and byte C4 becomes %C4, while an
  // existing %20 must not turn into %2520. Dot segments are resolved before sending: /a/b/../c/./d
  // drops b and the single dot. An empty object is requested as "/".
  const std::vector<Case> cases = {
      {"/p?q=1#frag", "/p?q=1"},
      {"/p#a#b", "/p"},
      {"/a b/?v= x", "/a%20b/?v=%20x"},
      {"/\xC4\xE3\xBA\xC3?k=\"<>\\^`{|}", "/%C4%E3%BA%C3?k=%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/already%20done%2F?x=%41", "/already%20done%2F?x=%41"},
      {"/a/b/../c/./d", "/a/c/d"},
      {"/tab\there", "/tab%09here"},
      {"", "/"},
  };
  for (const Case& c : cases) {
    // A new server for each case keeps the request list to that case, which the size check and
    // requests[0] below rely on.
    LoopbackServer server(Answer(Ok("x")));
    gtk::NativePageFetcher fetcher;
    EXPECT_EQ(Body(fetcher.FetchPage(ByteText(server.Base() + c.object))), "x") << c.object;
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1U) << c.object;
    EXPECT_EQ(RequestLine(requests[0]), "GET " + c.target + " HTTP/1.0") << c.object;
  }
}

TEST(FetchCurl, BodyIsReturnedWhateverTheStatusAndFraming) {
  const std::string big(250000, 'b');
  // The explicit length is needed: built from the literal alone, the string would end at the first
  // NUL and hold just "a".
  std::string withNul("a\0b\0c", 5);
  struct Case {
    std::string name;
    std::string response;
    std::string body;
  };
  // Without a Content-Length the closing connection marks the end of the body. Where 100 bytes are
  // announced and 4 arrive, those 4 are still returned. The gzip case sends plain text under a
  // gzip label, so an attempt to decode it would not yield these bytes.
  const std::vector<Case> cases = {
      {"404 page", "HTTP/1.1 404 Not Found\r\nContent-Length: 18\r\n\r\n<h1>not found</h1>",
       "<h1>not found</h1>"},
      {"500 page", "HTTP/1.0 500 Oops\r\n\r\nbroken", "broken"},
      {"no content length", "HTTP/1.0 200 OK\r\n\r\n" + big, big},
      {"nul bytes kept", "HTTP/1.0 200 OK\r\n\r\n" + withNul, withNul},
      {"empty body", "HTTP/1.0 204 No Content\r\n\r\n", ""},
      {"content length larger than sent", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart",
       "part"},
      {"gzip body not decoded", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\nnot-gzip",
       "not-gzip"},
  };
  for (const Case& c : cases) {
    LoopbackServer server(Answer(c.response));
    gtk::NativePageFetcher fetcher;
    EXPECT_EQ(Body(fetcher.FetchPage(ByteText(server.Base() + "/"))), c.body) << c.name;
  }
}

TEST(FetchCurl, FollowsRedirectsOnlyWithinHttp) {
  LoopbackServer target(Answer(Ok("arrived")));
  const std::string to = target.Base() + "/end";
  struct Case {
    std::string location;
    std::string body;
  };
  // The ftp case names the port of the live target, so the refusal has to come from the scheme and
  // not from a dead address. A refused redirect gives an empty result, not the "redirect!" body of
  // the 302 itself.
  const std::vector<Case> cases = {
      {to, "arrived"},
      {"file:///etc/hostname", ""},
      {"ftp://127.0.0.1:" + std::to_string(target.Port()) + "/x", ""},
      {"gopher://127.0.0.1/", ""},
  };
  for (const Case& c : cases) {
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
    // Skips the 9 characters of "GET /hop/"; atoi then stops at the space before the HTTP version,
    // so "GET /hop/3 HTTP/1.0" gives 3 and the answer points to /hop/4.
    const int n = std::atoi(line.c_str() + std::string("GET /hop/").size());
    out.Send("HTTP/1.0 302 Found\r\nLocation: /hop/" + std::to_string(n + 1) + "\r\n\r\n");
  });
  gtk::NativePageFetcher fetcher;
  EXPECT_EQ(Body(fetcher.FetchPage(ByteText(server.Base() + "/hop/0"))), "");
  // These are /hop/0 to /hop/10. The answer to /hop/10 names /hop/11, which is not requested.
  EXPECT_EQ(server.Requests().size(), 11U);  // the first request and ten redirects
}

TEST(FetchCurl, OtherSchemesAndBadAddressesGiveEmptyAtOnce) {
  // Several addresses below carry this server's port, so a fetch that wrongly went out over HTTP
  // would show up in its request list.
  LoopbackServer server(Answer(Ok("never")));
  const std::string port = std::to_string(server.Port());
  gtk::NativePageFetcher fetcher;
  const std::vector<std::string> addresses = {
      "",
      "ftp://127.0.0.1:" + port + "/file",
      "file:///etc/passwd",
      "mailto:someone@127.0.0.1",
      "gopher://127.0.0.1:" + port + "/",
      "127.0.0.1:" + port + "/no-scheme",
      "http://",
      "http:///path",
      "http://127.0.0.1:99999/",
      "not an address at all",
      "http://[::1/",
  };
  for (const std::string& address : addresses) {
    EXPECT_EQ(Body(fetcher.FetchPage(ByteText(address))), "") << address;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(FetchCurl, AddressPartsOverTheirLimitsGiveEmpty) {
  LoopbackServer server(Answer(Ok("fits")));
  const std::string base = server.Base();
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
  gtk::NativePageFetcher fetcher;
  struct Case {
    std::string address;
    std::string body;
  };
  // The object limit is 2047 bytes, leading slash included: 1 + 2046 fits and 1 + 2047 does not.
  // With a fragment, 1 + 2040 + 1 + 5 is again 2047, and one more byte is too many. User name and
  // password may each have 127 bytes.
  const std::vector<Case> cases = {
      {base + "/" + std::string(2046, 'o'), "fits"},
      {base + "/" + std::string(2047, 'o'), ""},
      // The fragment counts against the object although it is never sent.
      {base + "/" + std::string(2040, 'o') + "#" + std::string(5, 'f'), "fits"},
      {base + "/" + std::string(2040, 'o') + "#" + std::string(6, 'f'), ""},
      {"http://" + std::string(127, 'u') + ":p@" + hostPort + "/", "fits"},
      {"http://" + std::string(128, 'u') + ":p@" + hostPort + "/", ""},
      {"http://u:" + std::string(127, 'p') + "@" + hostPort + "/", "fits"},
      {"http://u:" + std::string(128, 'p') + "@" + hostPort + "/", ""},
      {"http://" + std::string(256, 'h') + "/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Body(fetcher.FetchPage(ByteText(c.address))), c.body) << c.address.size();
  }
}

TEST(FetchCurl, UnreachableServerGivesEmpty) {
  std::uint16_t port = 0;
  {
    // Borrows a free port from the system. Leaving the block closes the listening socket, so the
    // fetch below finds nobody listening there.
    LoopbackServer closed(Answer(""));
    port = closed.Port();
  }
  gtk::NativePageFetcher fetcher;
  EXPECT_EQ(Body(fetcher.FetchPage(ByteText("http://127.0.0.1:" + std::to_string(port) + "/"))),
            "");
}

TEST(FetchCurl, StalledTransferGivesTheBytesSoFar) {
  LoopbackServer server([](const std::string&, Connection& out) {
    out.Send("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\nfirst part");
    // Must outlast the 1000 ms transfer timeout. Otherwise the server would close first and the
    // test would only repeat the case of a body shorter than its Content-Length.
    std::this_thread::sleep_for(2500ms);
  });
  FetchLimits limits;
  limits.transferTimeout = 1000ms;
  gtk::NativePageFetcher fetcher(limits);
  EXPECT_EQ(Body(fetcher.FetchPage(ByteText(server.Base() + "/"))), "first part");
}

TEST(FetchCurl, BodyIsCutAt64MiB) {
  constexpr std::size_t kCap = std::size_t{64} << 20;
  LoopbackServer server([](const std::string&, Connection& out) {
    out.Send("HTTP/1.0 200 OK\r\n\r\n");
    const std::string chunk(1 << 20, 'z');
    // Offers up to 80 MiB, more than the cap of 67108864 bytes. Send returns false once the client
    // has hung up, which ends the loop early.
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
  gtk::NativePageFetcher fetcher;
  // Names under .invalid never resolve, so this body can only have come through the proxy.
  const std::string body = Body(fetcher.FetchPage(ByteText("http://video.invalid/page?id=1#t")));
  ::setenv("no_proxy", "video.invalid", 1);
  // The same fetcher is used after no_proxy changed, so the setting has to take effect for a
  // fetcher that already exists.
  const std::string bypassed = Body(fetcher.FetchPage(ByteText("http://video.invalid/")));
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  // The checks come after the variables are removed: the environment belongs to the whole process,
  // and a failing ASSERT returns from the test at once.
  EXPECT_EQ(body, "via proxy");
  EXPECT_EQ(bypassed, "");  // no proxy for it, and the name does not resolve
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1U);
  // A proxy is sent the full address in the request line, not just the path, and the fragment is
  // cut here as well.
  EXPECT_EQ(RequestLine(requests[0]), "GET http://video.invalid/page?id=1 HTTP/1.0");
}

}  // namespace
}  // namespace tolvane::testing
