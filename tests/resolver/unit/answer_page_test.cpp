// The answer page as the desktop program reads it, the cache, and the command line.
#include "http/answer_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "options.h"
#include "resolve/text_between.h"
#include "service/answer_cache.h"

namespace tolvane::resolver {
namespace {

TEST(AnswerPage, HoldsTheAddressBetweenTheMarkers) {
  for (const char* address :
       {"https://cdn.example/v/a%20b.mp4?x=1&y=%22q%22#t=5", "http://[::1]:8080/x.m3u8",
        "https://xn--fsqu00a.xn--0zwm56d/%E8%A7%86.mp4"}) {
    const auto media = ParseUrl(address);
    ASSERT_TRUE(media);
    const std::string page = AnswerPage(Found{*media, MediaKind::kFile, "video"});
    // The address stands between the markers exactly as in href, with "&" not turned into "&amp;":
    // the reader cuts bytes and does not parse HTML.
    EXPECT_EQ(TextBetween(ByteText(page), StartMarker(), EndMarker()).View(), media->href);
    const std::size_t start = page.find(StartMarker().View());
    ASSERT_NE(start, std::string::npos);
    // Only ASCII may precede the start marker, so a reader finds it at the same place whichever
    // ASCII-based charset it assumes. The cast matters where char is signed: a byte from 0x80 up
    // would be negative and pass the comparison.
    for (std::size_t i = 0; i < start; ++i) {
      ASSERT_LT(static_cast<unsigned char>(page[i]), 0x80) << "byte " << i;
    }
    EXPECT_NE(page.find("<video"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
  }
}

TEST(AnswerPage, ErrorsCarryNoMarkers) {
  const std::string page = ErrorPage("No media found", "Nothing <here> & there.");
  // A reader that looks for the markers has to come away with nothing from an error.
  EXPECT_TRUE(TextBetween(ByteText(page), StartMarker(), EndMarker()).Empty());
  EXPECT_EQ(page.find("<here>"), std::string::npos);
  const auto json = nlohmann::json::parse(ErrorJson("no-media", "x"));
  EXPECT_EQ(json["error"], "no-media");
  const auto media = ParseUrl("https://c.example/a.m3u8");
  const auto answer = nlohmann::json::parse(
      AnswerJson("https://p.example/", Found{*media, MediaKind::kHls, "manifest"}));
  EXPECT_EQ(answer["page"], "https://p.example/");
  EXPECT_EQ(answer["media"], "https://c.example/a.m3u8");
  EXPECT_EQ(answer["kind"], "hls");
  EXPECT_EQ(answer["form"], "manifest");
}

TEST(AnswerPage, JsonListsCandidatesAndWhatThePageSays) {
  // The Expires parameter is a Unix time: 1767225600 is 20454 days of 86400 seconds, which is
  // 2026-01-01 at midnight UTC, the value expected in "expires" below.
  const Url media = ParseUrl("https://c.example/a.mp4?Expires=1767225600&Signature=x").value();
  const Url other = ParseUrl("https://c.example/b.mpd").value();
  const Found found{media, MediaKind::kFile, "video"};
  const PageDetails details{"Clip", ParseUrl("https://i.example/t.jpg"), 61.5};
  const auto answer = nlohmann::json::parse(
      AnswerJson("https://p.example/", found,
                 {{media, MediaKind::kFile}, {other, MediaKind::kDash}}, details));
  // Today's members as they were.
  EXPECT_EQ(answer["media"], media.href);
  EXPECT_EQ(answer["kind"], "file");
  EXPECT_EQ(answer["form"], "video");
  EXPECT_EQ(answer["tier"], "static");
  EXPECT_EQ(answer["page"], "https://p.example/");
  EXPECT_EQ(answer["expires"], "2026-01-01T00:00:00Z");
  // Only the first candidate has an expiry in its address, so the second must lack the member
  // rather than carry a null.
  EXPECT_EQ(
      answer["candidates"],
      nlohmann::json::parse(R"([{"url":"https://c.example/a.mp4?Expires=1767225600&Signature=x",
                                       "kind":"file","expires":"2026-01-01T00:00:00Z"},
                                      {"url":"https://c.example/b.mpd","kind":"dash"}])"));
  EXPECT_EQ(answer["title"], "Clip");
  EXPECT_EQ(answer["thumbnail"], "https://i.example/t.jpg");
  EXPECT_EQ(answer["duration"], 61.5);

  // Without candidates or details: the found address alone, and no member for what is unknown.
  const Found plain{other, MediaKind::kDash, "manifest"};
  const std::string text = AnswerJson("https://p.example/", plain);
  // Compared as text, not parsed, so the order of members is fixed too: "tier" and "page" come
  // last, after the alphabetical ones. Unknown title, thumbnail, duration and expiry leave no
  // trace.
  EXPECT_EQ(text,
            R"({"candidates":[{"url":"https://c.example/b.mpd","kind":"dash"}],"form":"manifest",)"
            R"("kind":"dash","media":"https://c.example/b.mpd","tier":"static",)"
            R"("page":"https://p.example/"})");
  // A whole number of seconds must be written as an integer. The library prints a floating 120.0
  // as "120.0", so "120" shows that the value was converted.
  EXPECT_EQ(nlohmann::json::parse(AnswerJson("https://p.example/", plain, {}, {"", {}, 120.0}))
                .at("duration")
                .dump(),
            "120");
}

TEST(AnswerPage, JsonTitlesStayJson) {
  const Found found{ParseUrl("https://c.example/a.mp4").value(), MediaKind::kFile, "video"};
  // The first title tries to close its string and add a second "media" member. The third is given
  // its length, 14, because it holds a NUL that would otherwise cut it short. In the last, 0xFF
  // and 0xC3 are not valid UTF-8 there, and each becomes one U+FFFD (EF BF BD).
  const struct {
    std::string title;
    std::string want;  // as parsed back
  } rows[] = {
      {"\"},\"media\":\"https://evil.example/x.mp4", "\"},\"media\":\"https://evil.example/x.mp4"},
      {"</script><script>alert(1)</script>", "</script><script>alert(1)</script>"},
      {std::string("nul\0tab\tline\n\x7F", 14), std::string("nul\0tab\tline\n\x7F", 14)},
      {"\xE2\x80\xA8 \xF0\x9F\x8E\xAC", "\xE2\x80\xA8 \xF0\x9F\x8E\xAC"},
      {"bad \xFF\xC3 bytes", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    const std::string text = AnswerJson("https://p.example/", found, {}, {row.title, {}, {}});
    EXPECT_TRUE(IsUtf8(text));
    const auto answer = nlohmann::json::parse(text);
    EXPECT_EQ(answer["title"], row.want);
    // Whatever the title holds, the media address must still be the one that was found.
    EXPECT_EQ(answer["media"], "https://c.example/a.mp4");
  }
}

TEST(AnswerPage, Rfc3339) {
  using std::chrono::seconds;
  EXPECT_EQ(Rfc3339(WallClock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
  // One second before the year 2027, so an error of a single second or a wrong leap year would
  // change the year or the day.
  EXPECT_EQ(Rfc3339(WallClock::time_point(seconds(1798761599))), "2026-12-31T23:59:59Z");
}

TEST(AnswerPage, EscapesWhatItQuotes) {
  const std::string page = ErrorPage("A <title>", "Nothing <script>alert(1)</script> here.");
  EXPECT_EQ(page.find("<script"), std::string::npos);
  // The title passed in must not close or open a tag of the page itself; both arguments of
  // ErrorPage() are escaped.
  EXPECT_EQ(page.find("<title>A <"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("A &lt;title&gt;"), std::string::npos);
}

TEST(AnswerPage, PosterIsAPng) {
  const std::string& png = PosterPng();
  // Fatal, so that the substr() calls below stay within the string.
  ASSERT_GT(png.size(), 64u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8));
  // The 8-byte signature is followed by the 4-byte length of the first chunk, so the chunk's type
  // starts at offset 12.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // The last chunk has no data: its type and the 4-byte checksum are the final 8 bytes. A
  // truncated image would not end this way.
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

TEST(AnswerCache, ExpiresAndEvictsTheLeastRecentlyUsed) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  // Room for two entries, each good for 300 seconds. The byte limit of 1 MiB is out of reach here,
  // so only count and age decide. Times are passed in, so the test does not have to sleep.
  AnswerCache<int> cache(std::chrono::seconds(300), 2, 1 << 20);
  cache.Store("a", 1, 10, t0);
  cache.Store("b", 2, 10, t0);
  EXPECT_EQ(cache.Find("a", t0), 1);  // "a" is now the most recent
  cache.Store("c", 3, 10, t0);        // so "b" goes
  EXPECT_FALSE(cache.Find("b", t0));
  EXPECT_EQ(cache.Find("c", t0), 3);
  // An entry is good for less than its lifetime: found at 299 seconds, gone at exactly 300. Being
  // found at 299 does not renew it.
  EXPECT_EQ(cache.Find("a", t0 + std::chrono::seconds(299)), 1);
  EXPECT_FALSE(cache.Find("a", t0 + std::chrono::seconds(300)));
  // The lookup also dropped the expired entry, which leaves "c" alone.
  EXPECT_EQ(cache.Size(), 1u);
  AnswerCache<int> off(std::chrono::seconds(0), 10, 1 << 20);
  off.Store("a", 1, 10);
  EXPECT_FALSE(off.Find("a"));
}

TEST(AnswerCache, IsBoundedByBytes) {
  // Room for about three answers of 100 KB: the fourth pushes out the least recently used,
  // and one larger than the whole budget is not kept at all.
  AnswerCache<int> cache(std::chrono::seconds(300), 1000, 350 * 1000);
  for (int i = 0; i < 4; ++i) {
    // Three answers take 300000 of the 350000 bytes; the fourth would make 400000, so "page0" has
    // to go. The limit of 1000 entries plays no part.
    cache.Store("page" + std::to_string(i), i, 100 * 1000);
  }
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_FALSE(cache.Find("page0"));
  EXPECT_EQ(cache.Find("page3"), 3);
  EXPECT_LE(cache.Bytes(), 350u * 1000);
  cache.Store("huge", 9, 400 * 1000);
  EXPECT_FALSE(cache.Find("huge"));
  // The oversized answer was turned away without pushing out others: emptying the cache for it
  // would gain nothing.
  EXPECT_EQ(cache.Size(), 3u);
}

TEST(Options, DefaultsAndFlags) {
  const auto defaults = ParseArguments({});
  ASSERT_TRUE(std::holds_alternative<Options>(defaults));
  // Refers into the variant above, which therefore has to outlive it.
  const Options& d = std::get<Options>(defaults);
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, 8720);
  EXPECT_FALSE(d.addresses.allowPrivate);
  EXPECT_EQ(d.service.cacheTtl, std::chrono::seconds(300));
  EXPECT_EQ(d.service.fetch.maxBytes, 8u * 1024 * 1024);
  EXPECT_EQ(d.service.timeout, std::chrono::seconds(30));
  EXPECT_EQ(d.service.maxFetches, 32u);

  // Values are accepted both as the next argument and after an equals sign, and the two styles may
  // be mixed.
  const auto set =
      ParseArguments({"--listen", "[::1]:0", "--allow-private", "--cache-ttl=5", "--cache-entries",
                      "7", "--max-page-bytes", "1000", "--timeout", "3", "--max-fetches", "2"});
  ASSERT_TRUE(std::holds_alternative<Options>(set));
  const Options& o = std::get<Options>(set);
  // The brackets only separate the address from the port in the argument; the stored host is
  // without them.
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.port, 0);
  EXPECT_TRUE(o.addresses.allowPrivate);
  EXPECT_EQ(o.service.cacheTtl, std::chrono::seconds(5));
  EXPECT_EQ(o.service.cacheEntries, 7u);
  EXPECT_EQ(o.service.fetch.maxBytes, 1000u);
  EXPECT_EQ(o.service.timeout, std::chrono::seconds(3));
  // No flag sets this one here: the connect time-out follows --timeout.
  EXPECT_EQ(o.service.fetch.connectTimeout, std::chrono::seconds(3));
  EXPECT_EQ(o.service.maxFetches, 2u);

  const auto guarded = ParseArguments(
      {"--max-queue", "0", "--memory-budget", "1000000", "--cache-bytes=2000", "--max-connections",
       "10", "--max-connections-per-address", "3", "--head-timeout", "4", "--idle-timeout", "6",
       "--server-name", "resolver.example", "--server-name", "other.example:8443"});
  ASSERT_TRUE(std::holds_alternative<Options>(guarded));
  const Options& g = std::get<Options>(guarded);
  // For the queue 0 is a valid setting, while --max-connections rejects it further down.
  EXPECT_EQ(g.service.maxQueue, 0u);
  EXPECT_EQ(g.service.memoryBudget, 1000000u);
  EXPECT_EQ(g.service.cacheBytes, 2000u);
  EXPECT_EQ(g.server.connections, 10u);
  EXPECT_EQ(g.server.connectionsPerAddress, 3u);
  EXPECT_EQ(g.server.headTimeout, std::chrono::seconds(4));
  EXPECT_EQ(g.server.idleTimeout, std::chrono::seconds(6));
  // --server-name may be repeated; each use adds a name, in the order given.
  EXPECT_EQ(g.server.serverNames,
            (std::vector<std::string>{"resolver.example", "other.example:8443"}));

  // Each row must yield a UsageError rather than fall back to a default: a value left out, a port
  // above 65535, a host name where an address is wanted, a number with trailing letters, a value
  // on a plain switch, a stray argument.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--listen"},
                                             {"--listen", "8720"},
                                             {"--listen", "host:99999"},
                                             {"--listen", "localhost:8720"},
                                             {"--listen", "[::1:0"},
                                             {"--timeout", "0"},
                                             {"--cache-ttl", "-1"},
                                             {"--frobnicate"},
                                             {"--max-page-bytes", "12x"},
                                             {"extra"},
                                             {"--allow-private=yes"},
                                             {"--max-connections", "0"},
                                             {"--head-timeout", "0"},
                                             {"--server-name", "a b"},
                                             {"--server-name", ""},
                                             {"--memory-budget", "lots"}}) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(ParseArguments(bad))) << bad[0];
  }
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(ParseArguments({"--help"})));
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(ParseArguments({"--version"})));
}

}  // namespace
}  // namespace tolvane::resolver
