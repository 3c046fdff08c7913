// The real tolvane-resolver over HTTP on loopback, against an origin of the tests' own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "fake_source.h"
#include "resolve/text_between.h"
#include "service_harness.h"

namespace tolvane::resolver {
namespace {

// The time stamp every log line begins with.
const std::string kStamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

using testing::Child;
using testing::Get;
using testing::Response;

double Metric(int port, const std::string& series);

std::string Cut(const std::string& page) {
  return std::string(TextBetween(ByteText(page), StartMarker(), EndMarker()).View());
}

class Service : public ::testing::Test {
 protected:
  // A resolver with `flags`; --allow-private unless `guarded`, since the origin is loopback.
  std::unique_ptr<Child> StartResolver(std::vector<std::string> flags = {}, bool guarded = false) {
    // The static tier alone: the rendering tier has tests of its own (tests/resolver/render).
    std::vector<std::string> argv = {TOLVANE_RESOLVER, "--listen", "127.0.0.1:0", "--render",
                                     "never"};
    if (!guarded) {
      argv.push_back("--allow-private");
    }
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto child = std::make_unique<Child>(argv);
    return child;
  }

  // A fresh origin per test: the tests count the requests it receives.
  void SetUp() override {
    origin_ = std::make_unique<Child>(std::vector<std::string>{TOLVANE_PYTHON, TOLVANE_ORIGIN});
    originPort_ = origin_->ReadPort();
    ASSERT_GT(originPort_, 0) << "the origin did not start";
    resolver_ = StartResolver();
    port_ = resolver_->ReadPort();
    ASSERT_GT(port_, 0) << resolver_->Stderr();
  }

  std::string Origin(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(originPort_) + path;
  }
  Response Resolve(const std::string& address, int port = 0) const {
    return Get(port == 0 ? port_ : port, "/resolve?url=" + address);
  }
  int OriginCount(const std::string& path) const {
    return std::atoi(Get(originPort_, "/__count?path=" + path).body.c_str());
  }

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
  EXPECT_EQ(r.headers.at("content-security-policy").find("script-src"), std::string::npos);
  const Response poster = Get(port_, "/pl.png");
  EXPECT_EQ(poster.status, 200);
  EXPECT_EQ(poster.headers.at("content-type"), "image/png");
  EXPECT_EQ(poster.body.substr(1, 3), "PNG");
  EXPECT_EQ(Get(port_, "/healthz").status, 200);
}

// The page's first candidate is gone (404): the answer is the second, which the origin serves
// in part, as asked, to a plain request (no Referer was needed); the gone one is left out of
// candidates.
// Off, the first is answered unchecked.
TEST_F(Service, AGoneCandidateIsPassedOverForOneThatIsMedia) {
  const Response r = Get(port_, "/api/resolve?url=" + Origin("/gone-first.html"));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto json = nlohmann::json::parse(r.body);
  EXPECT_EQ(json["media"], Origin("/small/clip.webm"));
  EXPECT_EQ(json["form"], "open-graph");  // the form that named the answer
  EXPECT_EQ(json["candidates"], nlohmann::json::array({{{"url", Origin("/small/clip.webm")},
                                                        {"kind", "file"},
                                                        {"type", "video/webm"},
                                                        {"length", 3004}}}));
  EXPECT_FALSE(json.contains("headers"));
  EXPECT_EQ(OriginCount("/gone/clip.mp4"), 1);
  EXPECT_EQ(Get(originPort_, "/__heads?path=/small/clip.webm").body, "bytes=0-2047\n");

  const auto unchecked = StartResolver({"--check-media", "off"});
  const Response first =
      Get(unchecked->ReadPort(), "/api/resolve?url=" + Origin("/gone-first.html"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(nlohmann::json::parse(first.body)["media"], Origin("/gone/clip.mp4"));
  EXPECT_EQ(OriginCount("/gone/clip.mp4"), 1);
}

// What a download tool needs beside the address: the headers a hot-link guard asks for (the
// page as Referer; the page's own cookies on its own host), and a manifest's variants.
TEST_F(Service, CandidatesSayWhatFetchingThemTakes) {
  const struct {
    const char* page;
    nlohmann::json headers;  // null: none needed
    nlohmann::json extra;    // members the candidate has beside url and kind
  } rows[] = {
      {"/guarded.html",
       {{"Referer", Origin("/guarded.html")}},
       {{"type", "video/webm"}, {"length", 3004}}},
      {"/cookie.html",
       {{"Referer", Origin("/cookie.html")}, {"Cookie", "sid=42; lang=en"}},
       {{"type", "video/webm"}, {"length", 3004}}},
      // A player in a frame asks from its own page, with the cookies that page set.
      {"/embedding.html",
       {{"Referer", Origin("/embed/player.html")}, {"Cookie", "player=7"}},
       {{"type", "video/webm"}, {"length", 3004}}},
      {"/hls-variants.html",
       nullptr,
       {{"type", "application/vnd.apple.mpegurl"},
        {"length", 199},
        {"variants",
         {{{"width", 426},
           {"height", 240},
           {"bandwidth", 600000},
           {"codecs", "avc1.42c015,mp4a.40.2"}},
          {{"width", 1280},
           {"height", 720},
           {"bandwidth", 2400000},
           {"codecs", "avc1.64001f,mp4a.40.2"}}}},
        {"live", false}}},  // from the first variant's playlist
      {"/dash-live.html",
       nullptr,
       {{"type", "application/dash+xml"},
        {"length", 244},
        {"variants",
         {{{"width", 854}, {"height", 480}, {"bandwidth", 1000000}, {"codecs", "avc1.4d401f"}}}},
        {"live", true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.page);
    const Response r = Get(port_, "/api/resolve?url=" + Origin(row.page));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto json = nlohmann::json::parse(r.body);
    nlohmann::json candidate = row.extra;
    candidate["url"] = json["media"];
    candidate["kind"] = json["kind"];
    if (!row.headers.is_null()) {
      candidate["headers"] = row.headers;
      EXPECT_EQ(json["headers"], row.headers);
    } else {
      EXPECT_FALSE(json.contains("headers")) << r.body;
    }
    EXPECT_EQ(json["candidates"], nlohmann::json::array({candidate}));
  }
  // The answer page and the desktop program's cut keep the one address.
  EXPECT_EQ(Cut(Resolve(Origin("/guarded.html")).body), Origin("/guarded/clip.webm"));
  // Each check request counted by what it found: the guards' 403s, then media.
  EXPECT_EQ(Metric(port_, "tolvane_resolver_media_checks_total{result=\"status\"}"), 5);
  // (The HLS master's first variant playlist is one more.)
  EXPECT_EQ(Metric(port_, "tolvane_resolver_media_checks_total{result=\"media\"}"), 6);
  EXPECT_EQ(Metric(port_, "tolvane_resolver_media_check_seconds_count"), 11);
}

TEST_F(Service, JsonApi) {
  const Response r = Get(port_, "/api/resolve?url=" + Origin("/jsonld.html"));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto json = nlohmann::json::parse(r.body);
  EXPECT_EQ(json["page"], Origin("/jsonld.html"));
  EXPECT_EQ(json["media"], Origin("/media/ld.mp4"));
  EXPECT_EQ(json["kind"], "file");
  EXPECT_EQ(json["form"], "json-ld");
  // The origin ignores the range and says the whole file's length.
  EXPECT_EQ(json["candidates"], nlohmann::json::array({{{"url", Origin("/media/ld.mp4")},
                                                        {"kind", "file"},
                                                        {"type", "video/mp4"},
                                                        {"length", 1 << 30}}}));
  EXPECT_FALSE(json.contains("title") || json.contains("expires") || json.contains("duration"));

  // Every candidate, the signed address's expiry, and what the page says of its video.
  const Response detailed = Get(port_, "/api/resolve?url=" + Origin("/details.html"));
  ASSERT_EQ(detailed.status, 200) << detailed.body;
  const auto details = nlohmann::json::parse(detailed.body);
  const std::string signedMedia = Origin("/media/clip.mp4?Expires=4102444800&Signature=x");
  EXPECT_EQ(details["media"], signedMedia);
  EXPECT_EQ(details["form"], "video");
  EXPECT_EQ(details["expires"], "2100-01-01T00:00:00Z");
  EXPECT_EQ(details["candidates"],
            nlohmann::json::array({{{"url", signedMedia},
                                    {"kind", "file"},
                                    {"expires", "2100-01-01T00:00:00Z"},
                                    {"type", "video/mp4"},
                                    {"length", 1 << 30}},
                                   {{"url", Origin("/media/og.m3u8")}, {"kind", "hls"}}}));
  EXPECT_EQ(details["title"], "A \"quoted\" <clip> \u00e9");
  EXPECT_EQ(details["thumbnail"], Origin("/thumbs/a.jpg"));
  EXPECT_EQ(details["duration"], 125);
  // The HTML answer is today's: the one address between the markers.
  EXPECT_EQ(Cut(Resolve(Origin("/details.html")).body), signedMedia);

  const Response missing = Get(port_, "/api/resolve?url=" + Origin("/nomedia.html"));
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(nlohmann::json::parse(missing.body)["error"], "no-media");
}

TEST_F(Service, FollowsRedirectsAndResolvesAgainstTheFinalAddress) {
  const Response r = Resolve(Origin("/redirect/3"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Cut(r.body), Origin("/relative/clip.mp4?a=1&b=2"));
  // /redirect/N answers N + 1 redirects: 10 are followed, the 11th is refused.
  EXPECT_EQ(Resolve(Origin("/redirect/9")).status, 200);
  EXPECT_EQ(Resolve(Origin("/redirect/10")).status, 502);
  EXPECT_EQ(Resolve(Origin("/redirect-ftp")).status, 502);
}

TEST_F(Service, DecodesContentEncodings) {
  for (const std::string coding : {"gzip", "deflate", "br"}) {
    const Response r = Resolve(Origin("/" + coding + ".html"));
    ASSERT_EQ(r.status, 200) << coding << ": " << r.body;
    EXPECT_EQ(Cut(r.body), Origin("/media/" + coding + ".mp4"));
  }
}

TEST_F(Service, DecodesCharsetsBeforeExtraction) {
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
  r = Get(port_, "/api/resolve?url=" + Origin("/live.txt"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["kind"], "hls");
  r = Get(port_, "/api/resolve?url=" + Origin("/manifest.mpd"));
  EXPECT_EQ(nlohmann::json::parse(r.body)["kind"], "dash");
  r = Get(port_, "/api/resolve?url=" + Origin("/frame.html"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["media"], Origin("/media/inner.mp4"));
  EXPECT_EQ(nlohmann::json::parse(r.body)["form"], "iframe+video");
  r = Get(port_, "/api/resolve?url=" + Origin("/media-frame.html"));
  EXPECT_EQ(nlohmann::json::parse(r.body)["media"], Origin("/media/framed.mp4"));
}

TEST_F(Service, AddressesAreSerializedSoTheyCannotBreakOut) {
  const Response r = Resolve(Origin("/quote.html"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Cut(r.body), Origin("/q/a%20b%22c'd%20%C3%BC.mp4?x=%221%22%27"));
}

TEST_F(Service, StatusesByCause) {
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
    EXPECT_TRUE(Cut(r.body).empty()) << row.target;
    EXPECT_NE(r.body.find("<p>"), std::string::npos) << row.target;
  }
}

TEST_F(Service, PercentEncodedAndSpacedAddresses) {
  Response r = Resolve("http%3A%2F%2F127.0.0.1%3A" + std::to_string(originPort_) + "%2Fvideo.html");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Cut(r.body), Origin("/media/clip.mp4"));
  r = Resolve("%20" + Origin("/video.html") + "%20");
  EXPECT_EQ(r.status, 200);
}

TEST_F(Service, CachesAnswersByPageAddress) {
  ASSERT_EQ(Resolve(Origin("/video.html")).status, 200);
  ASSERT_EQ(Resolve(Origin("/video.html#other")).status, 200);
  ASSERT_EQ(Resolve(Origin("/nomedia.html")).status, 422);
  ASSERT_EQ(Resolve(Origin("/nomedia.html")).status, 422);
  EXPECT_EQ(OriginCount("/video.html"), 1);
  EXPECT_EQ(OriginCount("/nomedia.html"), 1);
  // Failures are not kept: the page may answer next time.
  Resolve(Origin("/missing"));
  Resolve(Origin("/missing"));
  EXPECT_EQ(OriginCount("/missing"), 2);

  const auto uncached = StartResolver({"--cache-ttl", "0"});
  const int port = uncached->ReadPort();
  ASSERT_EQ(Resolve(Origin("/inner.html"), port).status, 200);
  ASSERT_EQ(Resolve(Origin("/inner.html"), port).status, 200);
  EXPECT_EQ(OriginCount("/inner.html"), 2);
}

// The page's own Cache-Control (over a real fetch, both of its headers read) and an answer's
// signed address that has already expired: each is resolved anew every time.
TEST_F(Service, NoStorePagesAndExpiredAddressesAreNotCached) {
  for (const char* page : {"/no-store.html", "/expired.html"}) {
    SCOPED_TRACE(page);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(Resolve(Origin(page)).status, 200);
    }
    EXPECT_EQ(OriginCount(page), 2);
  }
}

TEST_F(Service, ConcurrentRequestsShareOneFetch) {
  std::vector<std::future<Response>> answers;
  // Fragments aside, one page: the fetch is keyed by the address without its fragment.
  for (const char* fragment : {"", "#a", "#b", "", "#a", "#b", "", "#c"}) {
    answers.push_back(std::async(std::launch::async, [&, fragment] {
      return Resolve(Origin(std::string("/slow-shared.html?s=1.5") + fragment));
    }));
  }
  for (auto& answer : answers) {
    const Response r = answer.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Cut(r.body), Origin("/media/slow.mp4"));
  }
  EXPECT_EQ(OriginCount("/slow-shared.html"), 1);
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
    five += "GET " + target + " HTTP/1.1\r\n" + host + "\r\n";
  }
  client.Send(five);
  const auto answers = client.Read(5);
  ASSERT_EQ(answers.size(), 5u);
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
  EXPECT_TRUE(client.ClosedWithin(std::chrono::seconds(10)));
}

TEST_F(Service, TimeOutsAndRefusalsAreNotCached) {
  const auto impatient = StartResolver({"--timeout", "1"});
  const int port = impatient->ReadPort();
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
  // The rule is judged before any check, and cdn.example is no host the check could reach.
  const auto guarded =
      StartResolver({"--treat-as-public", "127.0.0.1", "--check-media", "off"}, true);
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
      EXPECT_NE(r.body.find("media address on a private or reserved"), std::string::npos);
    }
  }
  // --allow-private lifts it.
  const auto open = StartResolver({"--check-media", "off"});
  EXPECT_EQ(Resolve(Origin("/echo.html?src=http://169.254.169.254/x.mp4"), open->ReadPort()).status,
            200);
}

TEST_F(Service, StopsAtOnceWithHeadsThatNeverFinish) {
  using testing::RawClient;
  // A head time-out and a drain far beyond the test: only the stop can end the heads.
  auto resolver = StartResolver({"--head-timeout", "600", "--timeout", "600"});
  const int port = resolver->ReadPort();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<RawClient>(port));
    slow.back()->Send("GET /healthz HTTP/1.1\r\nX-Slow: 1\r\n");
  }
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
  EXPECT_TRUE(Cut(r.body).empty());
}

TEST_F(Service, Limits) {
  // The request line over 8 KiB, the page address over 4 KiB, the page over its cap.
  EXPECT_EQ(Get(port_, "/resolve?url=" + Origin("/" + std::string(8200, 'a'))).status, 414);
  EXPECT_EQ(Get(port_, "/resolve?url=" + Origin("/" + std::string(4100, 'a'))).status, 414);
  EXPECT_EQ(Get(port_, "/resolve?url=" + Origin("/" + std::string(4000, 'a'))).status, 502);
  EXPECT_EQ(Resolve(Origin("/big.html")).status, 200);
  const auto capped = StartResolver({"--max-page-bytes", "100000"});
  const Response r = Resolve(Origin("/big.html"), capped->ReadPort());
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("larger than 100000 bytes"), std::string::npos);
  // A small gzip body that decodes to 64 MiB stops at the default 8 MiB cap.
  const Response bomb = Resolve(Origin("/bomb.html"));
  EXPECT_EQ(bomb.status, 502);
  EXPECT_NE(bomb.body.find("larger than 8388608 bytes"), std::string::npos);
}

TEST_F(Service, RefusesPrivateTargetsUnlessAllowed) {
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
  EXPECT_EQ(OriginCount("/video.html"), 0);
  // With --allow-private the same pages resolve.
  EXPECT_EQ(Resolve("http://0x7f.0.0.1" + p + "/video.html").status, 200);
  const auto allowed = StartResolver(
      {"--resolve-host", "pinned.test:" + std::to_string(originPort_) + ":127.0.0.1"});
  EXPECT_EQ(Resolve("http://pinned.test" + p + "/video.html", allowed->ReadPort()).status, 200);
}

// One line per request: "TIME CLIENT STATUS DURATION CACHE ROUTE HOST CAUSE", the page's host
// but never its path or query; one line for the stop, and a time on every line.
TEST_F(Service, LogsOneLinePerRequestWithTheClientTheHostAndTheCause) {
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const struct {
    std::string request;
    const char* line;  // the line's pattern after "TIME "
  } rows[] = {
      {"GET /resolve?url=" + Origin("/video.html?token=SECRET123") + " HTTP/1.0\r\nHost: " + host +
           "\r\n\r\n",
       "127\\.0\\.0\\.1 200 [0-9.]+ms miss /resolve 127\\.0\\.0\\.1 -"},
      {"GET /resolve?url=" + Origin("/video.html?token=SECRET123") + " HTTP/1.0\r\nHost: " + host +
           "\r\n\r\n",
       "127\\.0\\.0\\.1 200 [0-9.]+ms hit /resolve 127\\.0\\.0\\.1 -"},
      {"GET /api/resolve?url=" + Origin("/missing.html?SECRET123") + " HTTP/1.0\r\nHost: " + host +
           "\r\n\r\n",
       "127\\.0\\.0\\.1 502 [0-9.]+ms miss /api/resolve 127\\.0\\.0\\.1 upstream-status"},
      {"GET /api/resolve?url=" + Origin("/gone-only.html") + " HTTP/1.0\r\nHost: " + host +
           "\r\n\r\n",
       "127\\.0\\.0\\.1 422 [0-9.]+ms miss /api/resolve 127\\.0\\.0\\.1 media-check-none"},
      {"GET /resolve?url=ftp://SECRET123/ HTTP/1.0\r\nHost: " + host + "\r\n\r\n",
       "127\\.0\\.0\\.1 400 [0-9.]+ms - /resolve - bad-request"},
      {"GET /healthz HTTP/1.0\r\nHost: rebound.example\r\n\r\n",
       "127\\.0\\.0\\.1 421 [0-9.]+ms - /healthz - misdirected"},
  };
  for (const auto& row : rows) {
    testing::Send(port_, row.request);
  }
  resolver_->Signal(SIGTERM);
  ASSERT_EQ(resolver_->Wait(), 0);
  const std::string log = resolver_->Stderr();
  EXPECT_EQ(log.find("SECRET123"), std::string::npos) << log;
  std::istringstream lines(log);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) {
    got.push_back(line);
  }
  ASSERT_EQ(got.size(), std::size(rows) + 1) << log;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_TRUE(std::regex_match(got[i], std::regex(kStamp + " " + rows[i].line))) << got[i];
  }
  EXPECT_TRUE(std::regex_match(got.back(),
                               std::regex(kStamp + " tolvane-resolver: stopped: signal SIGTERM")))
      << got.back();
}

// Behind a trusted proxy the client is the one it names, as the rate limit counts it; fields
// of X-Forwarded-For sent more than once are one list, the later ones after the earlier.
TEST_F(Service, LogsTheClientATrustedProxyNames) {
  auto resolver = StartResolver({"--trusted-proxy", "127.0.0.1"});
  const int port = resolver->ReadPort();
  const struct {
    const char* fields;
    const char* client;
  } rows[] = {
      {"X-Forwarded-For: 203.0.113.9, 198.51.100.7\r\n", "198.51.100.7"},
      {"X-Forwarded-For: 203.0.113.9\r\nX-Forwarded-For: 198.51.100.8\r\n", "198.51.100.8"},
      // The proxy's own address at the list's end is passed over as in one field.
      {"X-Forwarded-For: 203.0.113.10\r\nx-forwarded-for: 127.0.0.1\r\n", "203.0.113.10"},
  };
  for (const auto& row : rows) {
    testing::Send(port, "GET /healthz HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\n" + row.fields + "\r\n");
  }
  resolver->Signal(SIGTERM);
  ASSERT_EQ(resolver->Wait(), 0);
  std::istringstream log(resolver->Stderr());
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) {
    lines.push_back(line);
  }
  ASSERT_GE(lines.size(), std::size(rows)) << resolver->Stderr();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_NE(lines[i].find(std::string(" ") + rows[i].client + " 200 "), std::string::npos)
        << lines[i];
  }
}

// Log lines are gathered per event thread under load: every request still has its line, in
// the order of its connection's requests, written by the time the resolver has exited.
TEST_F(Service, LogsEveryPipelinedRequestInOrderByExit) {
  const std::string page = "/resolve?url=" + Origin("/video.html");
  ASSERT_EQ(Get(port_, page).status, 200);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  constexpr int kRequests = 300;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    const char* target = i % 3 == 2 ? "/healthz" : page.c_str();
    requests += std::string("GET ") + target + " HTTP/1.1\r\n" + host +
                (i + 1 == kRequests ? "Connection: close\r\n\r\n" : "\r\n");
  }
  testing::Send(port_, requests);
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
  ASSERT_EQ(paths.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(paths[static_cast<std::size_t>(i)], i % 3 == 2 ? "/healthz" : "/resolve") << i;
  }
}

TEST_F(Service, SignalsFinishRequestsInFlightAndExitZero) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto resolver = StartResolver();
    const int port = resolver->ReadPort();
    const std::string path = "/slow-" + std::to_string(signal) + ".html";
    auto answer =
        std::async(std::launch::async, [&] { return Resolve(Origin(path + "?s=1.5"), port); });
    // Wait until the origin has the request, then ask the resolver to stop.
    for (int i = 0; i < 200 && OriginCount(path) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    resolver->Signal(signal);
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
  EXPECT_EQ(OriginCount("/video.html"), 0);
  auto v6 = std::make_unique<Child>(std::vector<std::string>{
      TOLVANE_RESOLVER, "--listen", "[::1]:0", "--allow-private", "--render", "never"});
  const std::string line = v6->ReadLine();
  EXPECT_TRUE(std::regex_match(line, std::regex(kStamp + " tolvane-resolver: listening on "
                                                         "\\[::1\\]:[0-9]+")))
      << line;
}

// The desktop program's libcurl sends a pasted 视频 as its GB18030 bytes, escaped; its browser
// sends UTF-8, escaped or raw. Each reaches the UTF-8 origin as /%E8%A7%86%E9%A2%91.html, which
// is one page: one fetch between them.
TEST_F(Service, AChineseAddressReachesTheOriginAsUtf8InEveryForm) {
  for (const char* path : {"/%CA%D3%C6%B5.html", "/%E8%A7%86%E9%A2%91.html",
                           "/\xE8\xA7\x86\xE9\xA2\x91.html", "/\xCA\xD3\xC6\xB5.html"}) {
    SCOPED_TRACE(path);
    const Response r = Resolve(Origin(path));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Cut(r.body), Origin("/media/clip.mp4"));
  }
  EXPECT_EQ(OriginCount("/%E8%A7%86%E9%A2%91.html"), 1);
  // Neither UTF-8 nor GB18030: passed on as it came, and the origin has no such page.
  EXPECT_EQ(Resolve(Origin("/%FF%CA.html")).status, 502);
  EXPECT_EQ(OriginCount("/%FF%CA.html"), 1);
}

// The value of one sample of /metrics ("name{labels}" as the resolver writes it, without its
// instance label), -1 when it is missing.
double Metric(int port, const std::string& series) {
  const std::string text = Get(port, "/metrics").body;
  const std::string instance = "instance=\"127.0.0.1:" + std::to_string(port) + "\"";
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string bare = line;
    for (const std::string& form : {"{" + instance + "}", "{" + instance + ",", instance}) {
      if (const std::size_t at = bare.find(form); at != std::string::npos) {
        bare.replace(at, form.size(), form.front() == '{' && form.back() == ',' ? "{" : "");
        break;
      }
    }
    if (bare.rfind(series + " ", 0) == 0) {
      return std::stod(bare.substr(series.size() + 1));
    }
  }
  return -1;
}

// A refused request (a private page, over the rate, no address, another Host) is neither a
// cache miss nor an upstream fetch.
TEST_F(Service, RefusedRequestsAreNoMissesNorFetches) {
  auto guarded = StartResolver({"--rate-limit", "0"}, true);
  const int port = guarded->ReadPort();
  EXPECT_EQ(Resolve("http://127.0.0.1:" + std::to_string(originPort_) + "/video.html", port).status,
            403);
  EXPECT_EQ(Resolve("http://[::1]:1/video.html", port).status, 403);
  EXPECT_EQ(Get(port, "/resolve?url=nothing").status, 400);
  EXPECT_EQ(testing::Send(port,
                          "GET /resolve?url=http://a.example/ HTTP/1.0\r\nHost: "
                          "rebound.example\r\n\r\n")
                .status,
            421);
  EXPECT_EQ(Metric(port, "tolvane_resolver_cache_misses_total"), 0);
  EXPECT_EQ(Metric(port, "tolvane_resolver_upstream_fetch_seconds_count"), 0);
  // One page a minute: the first is a miss and a fetch, the next is over the rate.
  auto limited = StartResolver({"--rate-limit", "1"});
  const int limitedPort = limited->ReadPort();
  EXPECT_EQ(Resolve(Origin("/video.html"), limitedPort).status, 200);
  EXPECT_EQ(Resolve(Origin("/jsonld.html"), limitedPort).status, 429);
  EXPECT_EQ(Metric(limitedPort, "tolvane_resolver_cache_misses_total"), 1);
  EXPECT_EQ(Metric(limitedPort, "tolvane_resolver_upstream_fetch_seconds_count"), 1);
  EXPECT_EQ(Metric(limitedPort, "tolvane_resolver_rate_limited_total"), 1);
}

// A page that nests the resolver's own address thirty times would hold a worker per level,
// each asking the next. The service refuses its own listeners by their address before any cache
// or worker, even where loopback may be reached: with its one worker busy on another client's
// page and no room to queue, the nest is a 403 (a 503 would mean it wanted a worker), that
// page is answered, and the nest never reaches the origin.
TEST_F(Service, APageNestingTheResolversOwnAddressIsRefusedWithoutAWorker) {
  auto lone = StartResolver({"--max-fetches", "1", "--max-queue", "0"});
  const int port = lone->ReadPort();
  std::string nest = Origin("/video.html");
  for (int i = 0; i < 30; ++i) {
    nest = "http://127.0.0.1:" + std::to_string(port) + "/resolve?url=" + nest;
  }
  auto other =
      std::async(std::launch::async, [&] { return Resolve(Origin("/slow-nest.html?s=3"), port); });
  for (int i = 0; i < 400 && OriginCount("/slow-nest.html") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(OriginCount("/slow-nest.html"), 1)
      << "the other client's page never reached the origin";
  const Response refused = Resolve(nest, port);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_TRUE(Cut(refused.body).empty());
  const Response answered = other.get();
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(Cut(answered.body), Origin("/media/slow.mp4"));
  EXPECT_EQ(OriginCount("/video.html"), 0);
  EXPECT_EQ(Metric(port, "tolvane_resolver_cache_misses_total"), 1);  // the other page's
}

// A port that was free a moment ago, for a program that must be told where to listen.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::string LastLine(const std::string& text) {
  const std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) {
    return "";
  }
  const std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// As the desktop program starts it: it exits by itself with code 0 once no request has come
// for the idle time. A request in work for longer holds it: the service is still there after
// its answer.
TEST_F(Service, ExitsByItselfOnceIdle) {
  auto resolver = StartResolver({"--exit-after-idle", "3"});
  const int port = resolver->ReadPort();
  const Response slow = Resolve(Origin("/slow-idle.html?s=4"), port);
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(Get(port, "/healthz").status, 200);
  EXPECT_EQ(resolver->WaitWithin(std::chrono::seconds(60)), 0);  // the guard: it never came
  EXPECT_TRUE(
      std::regex_match(LastLine(resolver->Stderr()),
                       std::regex(kStamp + " tolvane-resolver: stopped: no request for 3 s")))
      << resolver->Stderr();
}

// As the desktop program starts it: a session of its own, "/" as its folder, the standard
// streams on /dev/null, no settings file. It serves, refuses a loopback page (no
// --allow-private), and ends itself when idle.
TEST_F(Service, RunsAsTheDesktopProgramStartsIt) {
  const int port = FreeLoopbackPort();
  testing::Child resolver({"/bin/sh", "-c",
                           "exec /usr/bin/setsid /usr/bin/env -C / \"$0\" --listen \"$1\" "
                           "--exit-after-idle 2 </dev/null >/dev/null 2>&1",
                           TOLVANE_RESOLVER, "127.0.0.1:" + std::to_string(port)});
  Response health;
  for (int i = 0; i < 400 && health.status == 0; ++i) {
    health = Get(port, "/healthz");
    if (health.status == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(Resolve(Origin("/video.html"), port).status, 403);
  EXPECT_EQ(resolver.WaitWithin(std::chrono::seconds(60)), 0);
}

// The descriptors under /proc/PID/fd that are sockets, as "socket:[INODE]".
std::vector<std::string> Sockets(pid_t pid) {
  std::vector<std::string> sockets;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 1024; ++fd) {
    char target[128];
    const ssize_t n = readlink((folder + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind("socket:", 0) == 0) {
      sockets.emplace_back(target, static_cast<std::size_t>(n));
    }
  }
  return sockets;
}

// Socket activation as systemd does it, by systemd's own tool: the resolver starts on the
// first connection, serves the socket it was handed (its address passes the Host check),
// keeps it and LISTEN_* from its children, and exits by itself when idle.
TEST_F(Service, ServesTheSocketSystemdHandsOverAndExitsWhenIdle) {
  const std::string activate = "/usr/bin/systemd-socket-activate";
  ASSERT_EQ(access(activate.c_str(), X_OK), 0) << "scripts/install-deps.sh installs systemd";
  const int port = FreeLoopbackPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  testing::Child resolver({activate, "-l", address, TOLVANE_RESOLVER, "--exit-after-idle", "5",
                           "--allow-private", "--render", "never"});
  Response health;
  for (int i = 0; i < 200 && health.status == 0; ++i) {  // until the tool listens
    health = Get(port, "/healthz");
    if (health.status == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  EXPECT_EQ(health.status, 200);
  const Response page = Resolve(Origin("/video.html"), port);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(Cut(page.body), Origin("/media/clip.mp4"));
  EXPECT_EQ(testing::Send(port, "GET /healthz HTTP/1.0\r\nHost: rebound.example\r\n\r\n").status,
            421);
  // The parse workers have neither the variables nor the listening socket.
  const std::vector<std::string> mine = Sockets(resolver.Pid());
  std::ifstream children("/proc/" + std::to_string(resolver.Pid()) + "/task/" +
                         std::to_string(resolver.Pid()) + "/children");
  int workers = 0;
  for (pid_t child = 0; children >> child; ++workers) {
    std::ifstream environ("/proc/" + std::to_string(child) + "/environ", std::ios::binary);
    const std::string variables((std::istreambuf_iterator<char>(environ)), {});
    EXPECT_EQ(variables.find("LISTEN_"), std::string::npos);
    for (const std::string& socket : Sockets(child)) {
      if (!mine.empty()) {
        EXPECT_NE(socket, mine.front()) << "worker " << child << " holds fd 3's socket";
      }
    }
  }
  EXPECT_GT(workers, 0);
  EXPECT_EQ(resolver.WaitWithin(std::chrono::seconds(60)), 0);
  const std::string log = resolver.Stderr();
  EXPECT_NE(log.find("tolvane-resolver: serving the sockets handed over by systemd: " + address),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_match(
      LastLine(log), std::regex(kStamp + " tolvane-resolver: stopped: no request for 5 s")))
      << log;
}

// One page: its media address alone. Several: PAGE, a tab, its media address or nothing, a
// line each in their order; the exit code says whether every page had one.
TEST_F(Service, ResolveCommandAnswersEachPageBesideItsAddress) {
  const std::vector<std::string> flags = {TOLVANE_RESOLVER, "resolve", "--allow-private",
                                          "--render", "never"};
  std::vector<std::string> argv = flags;
  argv.push_back(Origin("/video.html"));
  testing::Child one(argv);
  EXPECT_EQ(one.ReadLine(), Origin("/media/clip.mp4"));
  EXPECT_EQ(one.WaitWithin(std::chrono::seconds(60)), 0);

  const std::vector<std::pair<std::string, std::string>> rows = {
      {Origin("/video.html"), Origin("/media/clip.mp4")},
      {Origin("/nomedia.html"), ""},
      {"ftp://files.example/x", ""},
      {Origin("/jsonld.html"), Origin("/media/ld.mp4")},
  };
  argv = flags;
  for (const auto& row : rows) {
    argv.push_back(row.first);
  }
  testing::Child several(argv);
  for (const auto& [page, media] : rows) {
    EXPECT_EQ(several.ReadLine(), page + "\t" + media);
  }
  EXPECT_EQ(several.WaitWithin(std::chrono::seconds(60)), 1);
  EXPECT_NE(several.Stderr().find("ftp://files.example/x: not an http or https address"),
            std::string::npos)
      << several.Stderr();
}

// --json: each page's answer as /api/resolve gives it, one object a line in the pages' order.
TEST_F(Service, ResolveCommandPrintsTheApiJson) {
  std::vector<std::string> argv = {
      TOLVANE_RESOLVER,        "resolve",           "--json",
      "--allow-private",       "--render",          "never",
      Origin("/details.html"), "ftp://x.example/a", Origin("/nomedia.html")};
  testing::Child child(argv);
  const auto details = nlohmann::json::parse(child.ReadLine());
  const Response api = Get(port_, "/api/resolve?url=" + Origin("/details.html"));
  EXPECT_EQ(details, nlohmann::json::parse(api.body));
  EXPECT_EQ(details["page"], Origin("/details.html"));
  EXPECT_EQ(details["candidates"].size(), 2u);
  EXPECT_EQ(details["title"], "A \"quoted\" <clip> \u00e9");
  EXPECT_EQ(nlohmann::json::parse(child.ReadLine())["error"], "bad-request");
  EXPECT_EQ(nlohmann::json::parse(child.ReadLine())["error"], "no-media");
  EXPECT_EQ(child.WaitWithin(std::chrono::seconds(60)), 1);
}

}  // namespace
}  // namespace tolvane::resolver
