// The real tolvane-resolver over HTTP on loopback, against an origin of the tests' own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "fake_source.h"
#include "resolve/text_between.h"
#include "service_harness.h"

namespace tolvane::resolver {
namespace {

using testing::Child;
using testing::Get;
using testing::Response;

// The result is a copy, so it stays valid after the response body is gone. Tests read an empty
// result as "no media address given", which is why error pages are checked with it too.
std::string Cut(const std::string& page) {
  return std::string(TextBetween(ByteText(page), StartMarker(), EndMarker()).View());
}

// Each test runs two child processes: the origin, which serves pages and counts requests, and a
// resolver pointed at it. GoogleTest builds a new fixture per test, so neither counts nor cached
// answers carry over from one test to the next. Tests that need other flags start a further
// resolver with StartResolver() and keep using the same origin.
class Service : public ::testing::Test {
 protected:
  // A resolver with `flags`; --allow-private unless `guarded`, since the origin is loopback.
  std::unique_ptr<Child> StartResolver(std::vector<std::string> flags = {}, bool guarded = false) {
    // The static tier alone: the rendering tier has tests of its own (tests/render).
    std::vector<std::string> argv = {TOLVANE_RESOLVER, "--listen", "127.0.0.1:0", "--render",
                                     "never"};
    // Without this flag the resolver would refuse the loopback origin with 403, and no test of
    // ordinary resolving could get as far as a page.
    if (!guarded) {
      argv.push_back("--allow-private");
    }
    argv.insert(argv.end(), flags.begin(), flags.end());
    // The child is returned before its port is known. It listens on port 0, so the system picks a
    // free port, and the caller has to get it with ReadPort() before sending a request.
    auto child = std::make_unique<Child>(argv);
    return child;
  }

  // A fresh origin per test: the tests count the requests it receives.
  void SetUp() override {
    // The origin comes first because Origin() needs its port to build addresses. A failed ASSERT
    // in SetUp keeps the test body from running, so no test goes on with a port that was not read.
    origin_ = std::make_unique<Child>(std::vector<std::string>{TOLVANE_PYTHON, TOLVANE_ORIGIN});
    originPort_ = origin_->ReadPort();
    ASSERT_GT(originPort_, 0) << "the origin did not start";
    resolver_ = StartResolver();
    port_ = resolver_->ReadPort();
    ASSERT_GT(port_, 0) << resolver_->Stderr();
  }

  // The path goes in as given, query and fragment included, so callers must write any escapes
  // themselves.
  std::string Origin(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(originPort_) + path;
  }
  // Port 0 means the fixture's own resolver; a test with another instance passes that instance's
  // port. The address is placed in the query without percent-encoding, so a test about encoding
  // has to spell it out.
  Response Resolve(const std::string& address, int port = 0) const {
    return Get(port == 0 ? port_ : port, "/resolve?url=" + address);
  }
  // The count is kept per path without the query: a page fetched as "/slow-shared.html?s=1.5" is
  // asked for here as "/slow-shared.html". A body that is not a number reads as 0.
  int OriginCount(const std::string& path) const {
    return std::atoi(Get(originPort_, "/__count?path=" + path).body.c_str());
  }

  // Members are destroyed in reverse order, so the resolver goes before the origin it fetches
  // from.
  std::unique_ptr<Child> origin_;
  int originPort_ = 0;
  std::unique_ptr<Child> resolver_;
  int port_ = 0;
};

TEST_F(Service, AnswersWithTheAddressBetweenTheMarkers) {
  const Response r = Resolve(Origin("/video.html"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Cut(r.body), Origin("/media/clip.mp4"));
  EXPECT_EQ(r.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.headers.at("content-security-policy").find("default-src 'none'"), std::string::npos);
  // With no script-src of its own, the policy leaves scripts to default-src 'none', which blocks
  // them. Adding a script-src would override that fallback.
  EXPECT_EQ(r.headers.at("content-security-policy").find("script-src"), std::string::npos);
  const Response poster = Get(port_, "/pl.png");
  EXPECT_EQ(poster.status, 200);
  EXPECT_EQ(poster.headers.at("content-type"), "image/png");
  // A PNG starts with the byte 0x89 and then the letters "PNG", hence the offset of 1.
  EXPECT_EQ(poster.body.substr(1, 3), "PNG");
  EXPECT_EQ(Get(port_, "/healthz").status, 200);
}

TEST_F(Service, JsonApi) {
  const Response r = Get(port_, "/api/resolve?url=" + Origin("/jsonld.html"));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto json = nlohmann::json::parse(r.body);
  EXPECT_EQ(json["page"], Origin("/jsonld.html"));
  // Names under .invalid never resolve, so this answer also shows that a media address is reported
  // without its host having to be reached.
  EXPECT_EQ(json["media"], "https://cdn.invalid/ld.mp4");
  EXPECT_EQ(json["kind"], "file");
  EXPECT_EQ(json["form"], "json-ld");
  const Response missing = Get(port_, "/api/resolve?url=" + Origin("/nomedia.html"));
  // A page that loads but holds no media is 422, apart from the 502 of a page that could not be
  // fetched. The body is still JSON, with a short code for programs to test.
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(nlohmann::json::parse(missing.body)["error"], "no-media");
}

TEST_F(Service, FollowsRedirectsAndResolvesAgainstTheFinalAddress) {
  const Response r = Resolve(Origin("/redirect/3"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The page names its media relative to itself, so the "/relative/" part has to come from the
  // address where the redirects ended and not from "/redirect/3".
  EXPECT_EQ(Cut(r.body), Origin("/relative/clip.mp4?a=1&b=2"));
  // /redirect/N answers N + 1 redirects: 10 are followed, the 11th is refused.
  EXPECT_EQ(Resolve(Origin("/redirect/9")).status, 200);
  EXPECT_EQ(Resolve(Origin("/redirect/10")).status, 502);
  EXPECT_EQ(Resolve(Origin("/redirect-ftp")).status, 502);
}

TEST_F(Service, DecodesContentEncodings) {
  // ASSERT stops at the first coding that fails, so the message names the coding to tell which one
  // it was.
  for (const std::string coding : {"gzip", "deflate", "br"}) {
    const Response r = Resolve(Origin("/" + coding + ".html"));
    ASSERT_EQ(r.status, 200) << coding << ": " << r.body;
    // Each page names a media path with its own coding in it, so an answer taken from another
    // round's page could not pass.
    EXPECT_EQ(Cut(r.body), Origin("/media/" + coding + ".mp4"));
  }
}

TEST_F(Service, DecodesCharsetsBeforeExtraction) {
  // The expected paths are percent-encoded UTF-8, whatever charset the page was sent in. If the
  // page's raw bytes were escaped without being converted first, the escapes would differ and the
  // row would fail.
  const struct {
    const char* path;
    const char* media;
  } rows[] = {
      {"/gbk.html", "/%E8%A7%86%E9%A2%91/%E7%89%87%E6%AE%B5.mp4"},
      {"/sjis.html", "/%E6%97%A5%E6%9C%AC/%E5%8B%95%E7%94%BB.mp4"},
      {"/big5.html", "/%E5%BD%B1%E7%89%87/%E4%BD%A0%E5%A5%BD.mp4"},
      {"/cp1251.html", "/%D0%B2%D0%B8%D0%B4%D0%B5%D0%BE/%D0%BA%D0%BB%D0%B8%D0%BF.mp4"},
  };
  for (const auto& row : rows) {
    const Response r = Resolve(Origin(row.path));
    ASSERT_EQ(r.status, 200) << row.path << ": " << r.body;
    EXPECT_EQ(Cut(r.body), Origin(row.media)) << row.path;
  }
}

TEST_F(Service, MediaAddressesAndFrames) {
  // The address itself is media: the answer is the address, and the video is not downloaded.
  Response r = Resolve(Origin("/media/direct.mp4"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Cut(r.body), Origin("/media/direct.mp4"));
  // The path ends in .txt, yet the kind must come out as "hls", so the extension alone cannot
  // decide it.
  r = Get(port_, "/api/resolve?url=" + Origin("/live.txt"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["kind"], "hls");
  r = Get(port_, "/api/resolve?url=" + Origin("/manifest.mpd"));
  // A body that is not JSON makes parse() throw, which GoogleTest reports as a failure, so the
  // checks without a status assertion still catch an error page.
  EXPECT_EQ(nlohmann::json::parse(r.body)["kind"], "dash");
  r = Get(port_, "/api/resolve?url=" + Origin("/frame.html"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["media"], Origin("/media/inner.mp4"));
  // For media found inside a frame, the form joins the way in and the form found there with a plus
  // sign.
  EXPECT_EQ(nlohmann::json::parse(r.body)["form"], "iframe+video");
  r = Get(port_, "/api/resolve?url=" + Origin("/media-frame.html"));
  EXPECT_EQ(nlohmann::json::parse(r.body)["media"], Origin("/media/framed.mp4"));
}

TEST_F(Service, AddressesAreSerializedSoTheyCannotBreakOut) {
  const Response r = Resolve(Origin("/quote.html"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The double quote and the space become escapes, so the address cannot end an HTML attribute it
  // stands in. The apostrophe differs by place, as in the URL Standard: it stays as it is in the
  // path ("c'd") but becomes %27 in the query.
  EXPECT_EQ(Cut(r.body), Origin("/q/a%20b%22c'd%20%C3%BC.mp4?x=%221%22%27"));
}

TEST_F(Service, StatusesByCause) {
  // The status tells whose side the cause is on: 400 for an address that is absent, empty or not
  // HTTP, 404 for an unknown path of the service, 422 for a page without media, and 502 when the
  // page could not be had from its host.
  const struct {
    std::string target;
    int status;
  } rows[] = {
      {"/resolve", 400},
      {"/resolve?url=", 400},
      {"/resolve?url=ftp://127.0.0.1/x", 400},
      {"/resolve?url=" + Origin("/nomedia.html"), 422},
      {"/resolve?url=" + Origin("/missing"), 502},
      {"/resolve?url=http://127.0.0.1:1/", 502},
      {"/resolve?url=http://no-such-host.invalid/", 502},
      {"/elsewhere", 404},
  };
  for (const auto& row : rows) {
    const Response r = Get(port_, row.target);
    EXPECT_EQ(r.status, row.status) << row.target;
    // No error page may yield an address between the markers, since a reader that only cuts there
    // would take it for media.
    EXPECT_TRUE(Cut(r.body).empty()) << row.target;
    // The page still has to hold a paragraph for a person to read.
    EXPECT_NE(r.body.find("<p>"), std::string::npos) << row.target;
  }
}

TEST_F(Service, PercentEncodedAndSpacedAddresses) {
  // Here the colons and slashes of the address are escaped as well, so the resolver must decode
  // the parameter before it parses the address.
  Response r = Resolve("http%3A%2F%2F127.0.0.1%3A" + std::to_string(originPort_) + "%2Fvideo.html");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Cut(r.body), Origin("/media/clip.mp4"));
  // Decoded, this is the address with a space on either side, as a careless paste would give; the
  // spaces must not make it a 400.
  r = Resolve("%20" + Origin("/video.html") + "%20");
  EXPECT_EQ(r.status, 200);
}

TEST_F(Service, CachesAnswersByPageAddress) {
  ASSERT_EQ(Resolve(Origin("/video.html")).status, 200);
  // The fragment is not part of what a server is asked for, so this must be answered from the
  // entry the line above made; the count of 1 below proves it.
  ASSERT_EQ(Resolve(Origin("/video.html#other")).status, 200);
  // "No media" is a verdict on a page that was read, so it is cached like a found address. Only
  // failed fetches are asked again.
  ASSERT_EQ(Resolve(Origin("/nomedia.html")).status, 422);
  ASSERT_EQ(Resolve(Origin("/nomedia.html")).status, 422);
  EXPECT_EQ(OriginCount("/video.html"), 1);
  EXPECT_EQ(OriginCount("/nomedia.html"), 1);
  // Failures are not kept: the page may answer next time.
  Resolve(Origin("/missing"));
  Resolve(Origin("/missing"));
  EXPECT_EQ(OriginCount("/missing"), 2);

  // A lifetime of 0 turns the cache off, so two equal requests reach the origin twice. The page is
  // one not used above, so its count starts at 0.
  const auto uncached = StartResolver({"--cache-ttl", "0"});
  const int port = uncached->ReadPort();
  ASSERT_EQ(Resolve(Origin("/inner.html"), port).status, 200);
  ASSERT_EQ(Resolve(Origin("/inner.html"), port).status, 200);
  EXPECT_EQ(OriginCount("/inner.html"), 2);
}

TEST_F(Service, ConcurrentRequestsShareOneFetch) {
  std::vector<std::future<Response>> answers;
  // Fragments aside, one page: the fetch is keyed by the address without its fragment.
  for (const char* fragment : {"", "#a", "#b", "", "#a", "#b", "", "#c"}) {
    // The fragment is captured by value because the loop variable changes while the threads run.
    // std::launch::async forces real threads; deferred calls would run one after another in get()
    // and never overlap.
    answers.push_back(std::async(std::launch::async, [&, fragment] {
      return Resolve(Origin(std::string("/slow-shared.html?s=1.5") + fragment));
    }));
  }
  for (auto& answer : answers) {
    const Response r = answer.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Cut(r.body), Origin("/media/slow.mp4"));
  }
  // Eight requests with four spellings of the address lead to a single fetch.
  EXPECT_EQ(OriginCount("/slow-shared.html"), 1);
  // The count of 1 could also come from the cache, if the requests happened to arrive one after
  // another. The log has to show that at least one of them joined a fetch under way.
  EXPECT_NE(resolver_->Stderr().find(" shared "), std::string::npos);
}

TEST_F(Service, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  using testing::RawClient;
  RawClient client(port_);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::string five;
  for (const std::string& target :
       {std::string("/healthz"), "/resolve?url=" + Origin("/video.html"), std::string("/pl.png"),
        std::string("/elsewhere"), "/api/resolve?url=" + Origin("/video.html")}) {
    // The blank line after the Host header ends each request, so the five stand back to back in
    // one string.
    five += "GET " + target + " HTTP/1.1\r\n" + host + "\r\n";
  }
  // All five requests go out before any answer is read, which is what makes them pipelined.
  // HTTP/1.1 requires the answers in the order of the requests, so they can be matched by index
  // below.
  client.Send(five);
  const auto answers = client.Read(5);
  ASSERT_EQ(answers.size(), 5u);
  // The 404 comes fourth on purpose: an error must not end the connection, or the fifth answer
  // would be lost.
  const int want[] = {200, 200, 200, 404, 200};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(answers[i].status, want[i]) << i;
  }
  EXPECT_EQ(Cut(answers[1].body), Origin("/media/clip.mp4"));
  EXPECT_EQ(nlohmann::json::parse(answers[4].body)["media"], Origin("/media/clip.mp4"));
  // The same connection serves on.
  client.Send("GET /healthz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  const auto last = client.Read(1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].body, "ok\n");
  // After "Connection: close" the server has to close its end once the answer is out; the ten
  // seconds are only an upper limit.
  EXPECT_TRUE(client.ClosedWithin(std::chrono::seconds(10)));
}

TEST_F(Service, TimeOutsAndRefusalsAreNotCached) {
  const auto impatient = StartResolver({"--timeout", "1"});
  const int port = impatient->ReadPort();
  // Both rounds must time out by themselves. Had the first 504 been stored, the second request
  // would not have reached the origin and the count would be 1.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Resolve(Origin("/slow-twice.html?s=3"), port).status, 504);
  }
  EXPECT_EQ(OriginCount("/slow-twice.html"), 2);
  // A page whose media address is refused is asked again next time too.
  const auto guarded = StartResolver({"--treat-as-public", "127.0.0.1"}, true);
  const int guardedPort = guarded->ReadPort();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Resolve(Origin("/echo.html?src=http://10.0.0.1/v.mp4"), guardedPort).status, 403);
  }
  EXPECT_EQ(OriginCount("/echo.html"), 2);
}

TEST_F(Service, RefusesAnswersThatNameAPrivateMediaHost) {
  // The page stands for a public one; what it names is judged on its own.
  const auto guarded = StartResolver({"--treat-as-public", "127.0.0.1"}, true);
  const int port = guarded->ReadPort();
  const struct {
    const char* src;
    int status;
  } rows[] = {
      {"http://169.254.169.254/x.mp4", 403}, {"http://[::1]/v.mp4", 403},
      {"http://10.0.0.1/v.mp4", 403},        {"http://192.168.1.1/v.mp4", 403},
      {"http://localhost/v.mp4", 403},       {"http://0xa9.254.169.254/x.mp4", 403},
      {"https://cdn.example/v.mp4", 200},
  };
  for (const auto& row : rows) {
    const Response r = Resolve(Origin(std::string("/echo.html?src=") + row.src), port);
    EXPECT_EQ(r.status, row.status) << row.src << ": " << r.body;
    if (row.status == 403) {
      EXPECT_TRUE(Cut(r.body).empty());
      // The text must say that the media address was refused, since a refused page address is a
      // 403 as well.
      EXPECT_NE(r.body.find("media address on a private or reserved"), std::string::npos);
    }
  }
  // --allow-private lifts it.
  EXPECT_EQ(Resolve(Origin("/echo.html?src=http://169.254.169.254/x.mp4")).status, 200);
}

TEST_F(Service, StopsAtOnceWithHeadsThatNeverFinish) {
  using testing::RawClient;
  // A head time-out and a drain far beyond the test: only the stop can end the heads.
  auto resolver = StartResolver({"--head-timeout", "600", "--timeout", "600"});
  const int port = resolver->ReadPort();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<RawClient>(port));
    // The blank line that would end the head is left out, so each of the fifty connections stays
    // in the middle of its request.
    slow.back()->Send("GET /healthz HTTP/1.1\r\nX-Slow: 1\r\n");
  }
  // A full request is still answered while the fifty heads hang, so the resolver is known to be
  // serving when the signal comes.
  ASSERT_EQ(Get(port, "/healthz").status, 200);
  const auto start = std::chrono::steady_clock::now();
  resolver->Signal(SIGTERM);
  EXPECT_EQ(resolver->Wait(), 0);
  // A hang guard, far below the head time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));
}

TEST_F(Service, SlowOriginTimesOut) {
  const auto impatient = StartResolver({"--timeout", "1"});
  const Response r = Resolve(Origin("/slow-timeout.html?s=4"), impatient->ReadPort());
  EXPECT_EQ(r.status, 504) << r.body;
  // A time-out gives an error page without an address, not a partial answer.
  EXPECT_TRUE(Cut(r.body).empty());
}

TEST_F(Service, Limits) {
  // The request line over 8 KiB, the page address over 4 KiB, the page over its cap.
  EXPECT_EQ(Get(port_, "/resolve?url=" + Origin("/" + std::string(8200, 'a'))).status, 414);
  // Here the line stays under 8192 bytes, but the address is over 4096, so the second limit is the
  // one that answers.
  EXPECT_EQ(Get(port_, "/resolve?url=" + Origin("/" + std::string(4100, 'a'))).status, 414);
  // With about 23 bytes of scheme, host and port, this address stays under 4096. It passes both
  // limits, is fetched, and fails at the origin: 502 and not 414.
  EXPECT_EQ(Get(port_, "/resolve?url=" + Origin("/" + std::string(4000, 'a'))).status, 502);
  // The same page passes under the default cap and fails under 100000 bytes, so the flag alone
  // makes the difference.
  EXPECT_EQ(Resolve(Origin("/big.html")).status, 200);
  const auto capped = StartResolver({"--max-page-bytes", "100000"});
  const Response r = Resolve(Origin("/big.html"), capped->ReadPort());
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("larger than 100000 bytes"), std::string::npos);
  // A small gzip body that decodes to 64 MiB stops at the default 8 MiB cap.
  const Response bomb = Resolve(Origin("/bomb.html"));
  EXPECT_EQ(bomb.status, 502);
  // 8 * 1024 * 1024 = 8388608. The cap counts decoded bytes, so the small size of the compressed
  // body does not help it through.
  EXPECT_NE(bomb.body.find("larger than 8388608 bytes"), std::string::npos);
}

TEST_F(Service, RefusesPrivateTargetsUnlessAllowed) {
  // The flag pins a harmless-looking name to loopback, so "pinned.test" can only be refused by the
  // address it leads to, not by its spelling.
  const auto guarded = StartResolver(
      {"--resolve-host", "pinned.test:" + std::to_string(originPort_) + ":127.0.0.1"}, true);
  const int port = guarded->ReadPort();
  const std::string p = ":" + std::to_string(originPort_);
  for (const std::string host :
       {"127.0.0.1", "localhost", "0x7f.0.0.1", "2130706433", "0177.1", "127.1", "[::1]",
        "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "pinned.test", "0.0.0.0"}) {
    const Response r = Resolve("http://" + host + p + "/video.html", port);
    EXPECT_EQ(r.status, 403) << host << ": " << r.body;
    EXPECT_TRUE(Cut(r.body).empty());
  }
  // A 403 alone could follow a fetch; the count of 0 shows that no request for the page left the
  // resolver.
  EXPECT_EQ(OriginCount("/video.html"), 0);
  // With --allow-private the same pages resolve.
  EXPECT_EQ(Resolve("http://0x7f.0.0.1" + p + "/video.html").status, 200);
  const auto allowed = StartResolver(
      {"--resolve-host", "pinned.test:" + std::to_string(originPort_) + ":127.0.0.1"});
  EXPECT_EQ(Resolve("http://pinned.test" + p + "/video.html", allowed->ReadPort()).status, 200);
}

TEST_F(Service, LogsOneLinePerRequestWithTheHostOnly) {
  // The same address is asked for twice so that the log gets one miss and one hit.
  Resolve(Origin("/video.html?token=SECRET123"));
  Resolve(Origin("/video.html?token=SECRET123"));
  const std::string log = resolver_->Stderr();
  // The query may hold credentials, so the log names only the page's host.
  EXPECT_EQ(log.find("SECRET123"), std::string::npos) << log;
  EXPECT_NE(log.find(" 200 "), std::string::npos) << log;
  EXPECT_NE(log.find(" miss /resolve 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find(" hit /resolve 127.0.0.1"), std::string::npos) << log;
}

// Log lines are gathered per event thread under load: every request still has its line, in
// the order of its connection's requests, written by the time the resolver has exited.
TEST_F(Service, LogsEveryPipelinedRequestInOrderByExit) {
  const std::string page = "/resolve?url=" + Origin("/video.html");
  // This request fills the cache, so every later /resolve is a hit. Its own line is a miss, which
  // the loop below does not collect, so it does not upset the count.
  ASSERT_EQ(Get(port_, page).status, 200);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  constexpr int kRequests = 300;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    // Every third request is a health check: of 300, indices 2, 5, 8 and so on make 100, and the
    // other 200 are resolves. The fixed pattern lets a swapped or lost line show up by its index.
    const char* target = i % 3 == 2 ? "/healthz" : page.c_str();
    requests += std::string("GET ") + target + " HTTP/1.1\r\n" + host +
                (i + 1 == kRequests ? "Connection: close\r\n\r\n" : "\r\n");
  }
  testing::Send(port_, requests);
  // The log is read only after the process has ended, because lines may still be held back while
  // it runs.
  resolver_->Signal(SIGTERM);
  ASSERT_EQ(resolver_->Wait(), 0);
  std::istringstream log(resolver_->Stderr());
  std::vector<std::string> paths;
  for (std::string line; std::getline(log, line);) {
    if (line.find(" /healthz ") != std::string::npos) {
      paths.push_back("/healthz");
    } else if (line.find(" hit /resolve 127.0.0.1") != std::string::npos) {
      paths.push_back("/resolve");
    }
  }
  // Fatal on purpose: the loop below indexes 300 entries and would run past the end of a shorter
  // list.
  ASSERT_EQ(paths.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(paths[static_cast<std::size_t>(i)], i % 3 == 2 ? "/healthz" : "/resolve") << i;
  }
}

TEST_F(Service, SignalsFinishRequestsInFlightAndExitZero) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // The signal ends the resolver, so each round needs one of its own.
    auto resolver = StartResolver();
    const int port = resolver->ReadPort();
    // The signal's number makes the path differ per round. The origin is shared, and with a common
    // path the second round would see the first round's count and not wait.
    const std::string path = "/slow-" + std::to_string(signal) + ".html";
    auto answer =
        std::async(std::launch::async, [&] { return Resolve(Origin(path + "?s=1.5"), port); });
    // Wait until the origin has the request, then ask the resolver to stop.
    for (int i = 0; i < 200 && OriginCount(path) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    resolver->Signal(signal);
    // The answer has to be complete although the stop was asked for in the middle of it; only then
    // is the exit status checked.
    const Response r = answer.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Cut(r.body), Origin("/media/slow.mp4"));
    EXPECT_EQ(resolver->Wait(), 0) << resolver->Stderr();
  }
}

TEST_F(Service, OtherMethodsAndAnIpv6Listener) {
  const Response r = testing::Send(port_, "POST /resolve?url=" + Origin("/video.html") +
                                              " HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(r.status, 405);
  // The method is refused before the address is acted on, so the origin sees nothing.
  EXPECT_EQ(OriginCount("/video.html"), 0);
  // Started by hand because StartResolver() fixes the listening address to 127.0.0.1.
  auto v6 = std::make_unique<Child>(std::vector<std::string>{
      TOLVANE_RESOLVER, "--listen", "[::1]:0", "--allow-private", "--render", "never"});
  const std::string line = v6->ReadLine();
  // rfind with position 0 tests for a prefix. The port after it is chosen by the system and so is
  // not compared.
  EXPECT_EQ(line.rfind("tolvane-resolver: listening on [::1]:", 0), 0u) << line;
}

}  // namespace
}  // namespace tolvane::resolver
