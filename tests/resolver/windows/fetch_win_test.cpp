// The page fetch on Windows: WinHTTP through the fetch's own guard proxy, against a loopback
// origin in this process. Names are pinned to the origin with resolveEntries (the proxy does
// the pinning), and the origin stands for a public host unless a case says otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "address/address_policy.h"
#include "fetch/fetch.h"
#include "loopback_server.h"

namespace tolvane::resolver {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Connection;
using testing::LoopbackServer;
using testing::Ok;

// gzip of "<html><body>gzip page</body></html>", and of 5000 'a's (41 bytes on the wire).
constexpr char kGzipPageBytes[] =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\xc9\x28\xc9\xcd\xb1\xb3\x49\xca\x4f\xa9\xb4"
    "\x4b\xaf\xca\x2c\x50\x28\x48\x4c\x4f\xb5\xd1\x07\xf3\x6d\xf4\xc1\x92\x00\x65\xff\x32\xc2"
    "\x23\x00\x00\x00";
constexpr char kGzipBombBytes[] =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xc1\x31\x01\x00\x00\x00\xc2\xa0\xac\xeb\x5f"
    "\xc2\x14\x7e\x40\x01\x00\x00\x00\x00\x6f\x03\x76\x59\xf4\x4c\x88\x13\x00\x00";
// The length is given because the gzip bytes hold zeros, and a string built from the bare pointer
// would stop at the first one. The minus one leaves out the literal's own closing zero.
const std::string kGzipPage(kGzipPageBytes, sizeof kGzipPageBytes - 1);
const std::string kGzipBomb(kGzipBombBytes, sizeof kGzipBombBytes - 1);

// Taken afresh for each call, so a slow case does not use up the 20 seconds of the next one.
std::chrono::steady_clock::time_point Soon() {
  return std::chrono::steady_clock::now() + 20s;
}

// Takes only text that parses; the result is unwrapped here without a check.
Url At(const std::string& text) {
  return ParseUrl(text).value();
}

// Returns the value of the first header spelled exactly like `name`. The leading line break keeps
// a name from matching the tail of a longer one. An absent header and an empty one both give "",
// which is how the tests check that a header was not sent.
std::string Header(const std::string& request, const std::string& name) {
  const auto at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) {
    return {};
  }
  // The 4 is the line break before the name plus the colon and space after it: the value of "Host"
  // starts 4 + 4 = 8 characters past the match.
  const auto start = at + name.size() + 4;
  return request.substr(start, request.find("\r\n", start) - start);
}

// Answers by path: "/hop/N" redirects to "/hop/N-1" until "/hop/0", "/loop" to itself.
void Paths(const std::string& request, Connection& out) {
  const std::string line = testing::RequestLine(request);
  // Counts on a four-character "GET " in front. In "GET /hop/3 HTTP/1.1" the next space is at 10,
  // so 10 - 4 = 6 characters, "/hop/3", are taken.
  const std::string path = line.substr(4, line.find(' ', 4) - 4);
  if (path == "/" || path == "/hop/0") {
    // Two Set-Cookie lines on purpose: HeadersSentAndRead checks how they are joined.
    out.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n"
        "Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\nContent-Length: 9\r\n"
        "Connection: close\r\n\r\n<p>ok</p>");
  } else if (path.rfind("/hop/", 0) == 0) {
    // "/hop/3" gives 3 and points to "/hop/2", so it takes three redirects to reach the page. The
    // branch above catches "/hop/0", which stops the count before it goes below zero.
    const int n = std::stoi(path.substr(5));
    out.Send("HTTP/1.1 302 Found\r\nLocation: /hop/" + std::to_string(n - 1) +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else if (path == "/loop") {
    out.Send("HTTP/1.1 301 Moved\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
  } else if (path == "/gzip") {
    // Content-Length is the compressed size, as the coding applies to the body on the wire.
    out.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
        "Content-Length: " +
        std::to_string(kGzipPage.size()) + "\r\nConnection: close\r\n\r\n" + kGzipPage);
  } else if (path == "/bomb") {
    out.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
        "Content-Length: " +
        std::to_string(kGzipBomb.size()) + "\r\nConnection: close\r\n\r\n" + kGzipBomb);
  } else if (path == "/big") {
    out.Send(Ok(std::string(5000, 'x')));
  } else {
    out.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\nnope!");
  }
}

// The order of the members matters: each initializer reads the one before it, first the server's
// port, then its text, then the base address. The pin in the constructor needs the port too.
struct Origin {
  LoopbackServer server{Paths};
  const std::string port = std::to_string(server.Port());
  const std::string base = "http://page.test:" + port;
  FetchOptions options;
  Origin() { options.resolveEntries = {"page.test:" + port + ":127.0.0.1"}; }
};

TEST(WinFetch, PagesThroughTheGuard) {
  Origin origin;
  const AddressPolicy policy({.publicForTests = {"127.0.0.1"}});
  // `body` and `finalPath` are compared only when the fetch is to succeed, so failing rows leave
  // them empty.
  struct Case {
    const char* path;
    std::size_t maxBytes;
    int maxRedirects;
    FetchError error;
    std::string body;
    const char* finalPath;
  };
  // The caps are tested on both sides of their edge: three hops pass with a limit of 3 and fail
  // with 2, and 5000 bytes pass with a cap of exactly 5000.
  const Case cases[] = {
      {"/", 1 << 20, 10, FetchError::kNone, "<p>ok</p>", "/"},
      {"/gzip", 1 << 20, 10, FetchError::kNone, "<html><body>gzip page</body></html>", "/gzip"},
      {"/hop/3", 1 << 20, 10, FetchError::kNone, "<p>ok</p>", "/hop/0"},
      {"/hop/3", 1 << 20, 3, FetchError::kNone, "<p>ok</p>", "/hop/0"},
      {"/hop/3", 1 << 20, 2, FetchError::kRedirects, "", ""},
      {"/loop", 1 << 20, 10, FetchError::kRedirects, "", ""},
      {"/big", 1000, 10, FetchError::kTooLarge, "", ""},
      {"/big", 5000, 10, FetchError::kNone, std::string(5000, 'x'), "/big"},
      // 41 bytes on the wire, 5000 decoded: the cap counts what the page is.
      {"/bomb", 1000, 10, FetchError::kTooLarge, "", ""},
      {"/missing", 1 << 20, 10, FetchError::kHttpStatus, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + std::string(" cap ") + std::to_string(c.maxBytes));
    // A copy for each row, so its limits do not carry over to the next or to the fetches after the
    // loop.
    FetchOptions options = origin.options;
    options.maxBytes = c.maxBytes;
    options.maxRedirects = c.maxRedirects;
    const FetchResult got = Fetch(At(origin.base + c.path), options, policy, Soon());
    EXPECT_EQ(got.error, c.error) << got.message;
    // Any failure must bring a message; a success is free to have none.
    EXPECT_FALSE(got.error != FetchError::kNone && got.message.empty());
    if (c.error == FetchError::kNone) {
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, c.body);
      EXPECT_EQ(got.address.href, origin.base + c.finalPath);
      EXPECT_EQ(got.contentType, "text/html");
    }
  }
  // The status must survive the error, since the caller may want to know which one it was.
  const FetchResult missing = Fetch(At(origin.base + "/missing"), origin.options, policy, Soon());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.message, "the page answered with status 404");
  const FetchResult tooMany = [&] {
    FetchOptions options = origin.options;
    options.maxRedirects = 2;
    return Fetch(At(origin.base + "/hop/3"), options, policy, Soon());
  }();
  EXPECT_EQ(tooMany.message, "the page redirected more than 2 times");
}

TEST(WinFetch, HeadersSentAndRead) {
  Origin origin;
  const AddressPolicy policy({.publicForTests = {"127.0.0.1"}});
  const FetchResult got = Fetch(At(origin.base + "/#frag"), origin.options, policy, Soon());
  ASSERT_EQ(got.error, FetchError::kNone) << got.message;
  // Only the name and value of each Set-Cookie are kept, joined as a Cookie header would carry
  // them; "Path=/" is dropped.
  EXPECT_EQ(got.cookies, "a=1; b=2");
  EXPECT_EQ(got.cacheControl, "no-store");
  // Stops the test here if nothing arrived, as front() on an empty list is undefined.
  ASSERT_EQ(origin.server.Requests().size(), 1u);
  const std::string request = origin.server.Requests().front();
  // The proxy passes the request on in origin form, without the fragment or its own headers.
  EXPECT_EQ(testing::RequestLine(request), "GET / HTTP/1.1");
  // The host stays the page's name, though the connection went to 127.0.0.1.
  EXPECT_EQ(Header(request, "Host"), "page.test:" + origin.port);
  EXPECT_EQ(Header(request, "CDN-Loop"), "tolvane-resolver");
  // Credentials for the proxy must end at the proxy and not reach the page's server.
  EXPECT_EQ(Header(request, "Proxy-Authorization"), "");
  EXPECT_NE(Header(request, "Accept-Encoding").find("gzip"), std::string::npos);
}

TEST(WinFetch, RefusedAddressesAreNeverReached) {
  Origin origin;
  // The strict rule: loopback is no public address, by name or by number.
  const AddressPolicy strict;
  FetchOptions privateName = origin.options;
  // Replaces the list, so page.test has no pin in these options.
  privateName.resolveEntries = {"lan.test:" + origin.port + ":10.1.2.3"};
  struct Case {
    std::string address;
    const FetchOptions* options;
    std::string message;
  };
  // This message is for a name that looks public but resolves to a refused address; the next is
  // for a host that already says loopback in the address itself.
  const std::string byAddress =
      "the page's host is on a private or reserved network address, or is this service";
  const std::string byName =
      "the page's host names this service, loopback or a private network address";
  const Case cases[] = {
      {origin.base + "/", &origin.options, byAddress},
      {"http://lan.test:" + origin.port + "/", &privateName, byAddress},
      {"http://127.0.0.1:" + origin.port + "/", &origin.options, byName},
      {"http://localhost:" + origin.port + "/", &origin.options, byName},
  };
  for (const Case& c : cases) {
    const FetchResult got = Fetch(At(c.address), *c.options, strict, Soon());
    EXPECT_EQ(got.error, FetchError::kRefused) << c.address << ": " << got.message;
    EXPECT_EQ(got.message, c.message) << c.address;
    // The media check must refuse the same addresses as the page fetch.
    const MediaCheck check = CheckMedia(At(c.address), {}, *c.options, strict, Soon());
    EXPECT_EQ(check.error, FetchError::kRefused) << c.address << ": " << check.message;
  }
  // https goes as a CONNECT tunnel. Wine's WinHTTP sends no credentials on a CONNECT, so
  // there the fetch ends before the proxy judges the address; either way, nothing is reached.
  FetchOptions pins = origin.options;
  pins.resolveEntries.push_back(privateName.resolveEntries.front());
  for (const std::string& address :
       {"https://lan.test:" + origin.port + "/", "https://page.test:" + origin.port + "/"}) {
    const FetchResult got = Fetch(At(address), pins, strict, Soon());
    EXPECT_TRUE(got.error == FetchError::kRefused || got.error == FetchError::kNetwork)
        << address << ": " << got.message;
  }
  // A public page that redirects to a refused one: the hop is refused, never made.
  const AddressPolicy tests({.publicForTests = {"127.0.0.1"}});
  // The Location uses the origin's port because the lan.test pin is for that port.
  LoopbackServer redirector(Answer("HTTP/1.1 302 Found\r\nLocation: http://lan.test:" +
                                   origin.port + "/\r\nContent-Length: 0\r\n\r\n"));
  FetchOptions both = privateName;
  // Pins go by host and port, so page.test needs its own entry for the redirector's port.
  both.resolveEntries.push_back("page.test:" + std::to_string(redirector.Port()) + ":127.0.0.1");
  const FetchResult hop =
      Fetch(At("http://page.test:" + std::to_string(redirector.Port()) + "/"), both, tests, Soon());
  EXPECT_EQ(hop.error, FetchError::kRefused) << hop.message;
  // One request shows that the first hop was made, so the refusal came from the second.
  EXPECT_EQ(redirector.Requests().size(), 1u);
  // Checked last, so it covers every fetch in this test.
  EXPECT_EQ(origin.server.Requests().size(), 0u);
}

TEST(WinFetch, MediaCheckAsksForTheStart) {
  // The pieces stay apart because 'f' is a hex digit and would be read into the \x10 escape. The
  // lengths keep the zeros: 4 + 8 + 4 = 16 bytes, as the Content-Length says.
  const std::string start = std::string("\0\0\0\x10", 4) + "ftypmp42" + std::string(4, '\0');
  LoopbackServer media(
      Answer("HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\n"
             "Content-Range: bytes 0-15/123456\r\nContent-Length: 16\r\nConnection: close\r\n\r\n" +
             start));
  const std::string port = std::to_string(media.Port());
  FetchOptions options;
  options.resolveEntries = {"cdn.test:" + port + ":127.0.0.1"};
  const AddressPolicy policy({.publicForTests = {"127.0.0.1"}});
  MediaCheckRequest request;
  request.referer = At("http://page.test/watch#t=1");
  request.cookie = "s=1";
  const MediaCheck check =
      CheckMedia(At("http://cdn.test:" + port + "/clip.mp4"), request, options, policy, Soon());
  ASSERT_EQ(check.error, FetchError::kNone) << check.message;
  EXPECT_EQ(check.status, 206);
  EXPECT_TRUE(check.media);
  EXPECT_EQ(check.contentType, "video/mp4");
  // The whole file's size, from after the slash in Content-Range, not the 16 bytes of this answer.
  EXPECT_EQ(check.length, 123456u);
  EXPECT_FALSE(check.complete);
  ASSERT_EQ(media.Requests().size(), 1u);
  const std::string sent = media.Requests().front();
  // Both ends count, so this asks for 2048 bytes; the server may send fewer, as here.
  EXPECT_EQ(Header(sent, "Range"), "bytes=0-2047");
  // The fragment "#t=1" is cut from the referer.
  EXPECT_EQ(Header(sent, "Referer"), "http://page.test/watch");
  EXPECT_EQ(Header(sent, "Cookie"), "s=1");
  // The file's own bytes: no content coding asked for.
  EXPECT_EQ(Header(sent, "Accept-Encoding"), "");
}

TEST(WinFetch, NoAnswerIsAClearError) {
  // A port nothing listens on (the listener is gone), and an origin that closes at once.
  std::string closedPort;
  {
    LoopbackServer gone(Answer(""));
    // Read while the server is alive; the closing brace destroys it and frees the port.
    closedPort = std::to_string(gone.Port());
  }
  LoopbackServer silent(Answer(""));
  LoopbackServer plain(Answer(Ok("not TLS")));
  const AddressPolicy policy({.publicForTests = {"127.0.0.1"}});
  const std::string plainPort = std::to_string(plain.Port());
  // The last: an https page whose server speaks plain HTTP, through the tunnel.
  for (const std::string& address : {"http://page.test:" + closedPort + "/",
                                     "http://page.test:" + std::to_string(silent.Port()) + "/",
                                     "https://page.test:" + plainPort + "/"}) {
    FetchOptions options;
    options.resolveEntries = {"page.test:" + closedPort + ":127.0.0.1",
                              "page.test:" + std::to_string(silent.Port()) + ":127.0.0.1",
                              "page.test:" + plainPort + ":127.0.0.1"};
    const FetchResult got = Fetch(At(address), options, policy, Soon());
    EXPECT_EQ(got.error, FetchError::kNetwork) << address << ": " << got.message;
    EXPECT_FALSE(got.message.empty());
  }
  // Origins that take the request and never answer, or stop halfway through the body: the
  // deadline ends the fetch.
  std::atomic<bool> done{false};
  const auto stall = [&](std::string prefix) {
    // The prefix is copied, as the handler runs after stall has returned; `done` is shared by
    // reference.
    return [&done, prefix](const std::string&, Connection& out) {
      out.Send(prefix);
      // At most 600 waits of 50 ms, about 30 seconds: far past the one-second deadline, yet not
      // endless if `done` is never set.
      for (int i = 0; i < 600 && !done; ++i) {
        std::this_thread::sleep_for(50ms);
      }
    };
  };
  LoopbackServer mute(stall(""));
  // Promises 100 bytes and sends 3, so the body stays unfinished.
  LoopbackServer halfway(
      stall("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n<p>"));
  for (const LoopbackServer* stalled : {&mute, &halfway}) {
    const std::string port = std::to_string(stalled->Port());
    FetchOptions options;
    options.resolveEntries = {"page.test:" + port + ":127.0.0.1"};
    const FetchResult late = Fetch(At("http://page.test:" + port + "/"), options, policy,
                                   std::chrono::steady_clock::now() + 1s);
    EXPECT_EQ(late.error, FetchError::kTimeout) << late.message;
    EXPECT_EQ(late.message, "the page did not answer in time");
  }
  // Lets waiting handlers return at their next look instead of sleeping out their 30 seconds.
  done = true;
  // A name nobody pinned, under .invalid, is found nowhere.
  const FetchResult unknown = Fetch(At("http://nowhere.invalid/"), FetchOptions{}, policy, Soon());
  EXPECT_EQ(unknown.error, FetchError::kNetwork);
  // The error kind is shared with a refused connection, so the message is what tells the two
  // apart.
  EXPECT_EQ(unknown.message, "the page's host name could not be found");
}

}  // namespace
}  // namespace tolvane::resolver
