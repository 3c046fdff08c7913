// The extraction forms on small pages, each with its look-alikes that must not be answers.
#include "extract/extract.h"

#include "extract/extract_common.h"
#include "extract/large_stack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::resolver {
namespace {

// Feeds short HTML snippets to ExtractMedia and compares the address it picks, the form that
// yielded it and its media kind with rows of a table. Tests that need only that verdict pass their
// rows to Check, which resolves each snippet against kPage. Tests that look at candidates, details
// or frames parse kPage themselves and read the Extraction directly. Rows share nothing but this
// page address, so they can be added or reordered freely. Later tests turn to very deep, long or
// repetitive pages, and the last one classifies a response by its content type, first bytes and
// address.
constexpr char kPage[] = "https://videos.example/watch/42?t=1";

// One row of a table handed to Check. The trailing members have defaults, so a row may stop after
// media; a row that gives a kind must also give a form, because initialisation goes by position.
struct Case {
  const char* what;
  std::string html;
  std::string media;  // empty: nothing is found
  // Empty means the form is not compared. Many rows leave it out and so pass whichever form
  // supplied the address.
  std::string form = {};
  // Compared in every row that expects media, so a row without it asserts "file". Rows for HLS or
  // DASH have to spell out "hls" or "dash".
  std::string kind = "file";
};

// Runs one row. The ASSERT macros return only from this function, so a failed row does not stop
// the caller's loop and the remaining rows are still tried.
void Check(const Case& c) {
  // Many rows run through the same few assertions, so the row's description is attached to each
  // failure; without it the failing row could not be told from the line number.
  SCOPED_TRACE(c.what);
  const auto page = ParseUrl(kPage);
  ASSERT_TRUE(page);
  const Extraction result = ExtractMedia(c.html, *page);
  if (c.media.empty()) {
    // The message reads result.found, which is sound because streamed operands are evaluated only
    // when the expectation fails, that is, when found holds a value.
    EXPECT_FALSE(result.found) << result.found->media.href << " (" << result.found->form << ")";
    // Nothing was expected, so there is no address, form or kind to compare. Going on would trip
    // the next assertion, which demands a result.
    return;
  }
  ASSERT_TRUE(result.found);
  EXPECT_EQ(result.found->media.href, c.media);
  if (!c.form.empty()) {
    EXPECT_EQ(result.found->form, c.form);
  }
  EXPECT_EQ(MediaKindName(result.found->kind), c.kind);
}

TEST(ExtractMedia, VideoAndAudioElements) {
  // Expected addresses follow from kPage, whose path is /watch/42: "b.webm" replaces the last
  // segment and gives /watch/b.webm, "/m/a.mp4" starts at the root, and "//cdn.example/c.mp4"
  // takes only the https scheme. Among source elements an mp4 beats an earlier webm or ogv, known
  // by its type or by its extension in any case, as "/b.MP4" shows. "/live/x" has no extension, so
  // its kind can come only from the type attribute.
  const Case cases[] = {
      {"video src", R"(<video src="/m/a.mp4"></video>)", "https://videos.example/m/a.mp4", "video"},
      {"upper-case tag and attribute", R"(<VIDEO SRC='b.webm'></VIDEO>)",
       "https://videos.example/watch/b.webm", "video"},
      {"unquoted attribute", R"(<video src=//cdn.example/c.mp4 controls></video>)",
       "https://cdn.example/c.mp4", "video"},
      {"audio src", R"(<audio src="https://a.example/s.mp3"></audio>)", "https://a.example/s.mp3"},
      {"data-src when src is empty", R"(<video src="" data-src="/lazy.mp4"></video>)",
       "https://videos.example/lazy.mp4"},
      {"data-video-src", R"(<video data-video-src="/dv.mp4"></video>)",
       "https://videos.example/dv.mp4"},
      {"data-source", R"(<video data-source="/ds.mp4"></video>)", "https://videos.example/ds.mp4"},
      {"blob src falls through to sources",
       R"(<video src="blob:https://videos.example/1"><source src="/x.mp4"></video>)",
       "https://videos.example/x.mp4"},
      {"first mp4 source wins",
       R"(<video><source src="/a.webm" type="video/webm"><source src="/b.mp4" type="video/mp4"></video>)",
       "https://videos.example/b.mp4"},
      {"mp4 by extension without type",
       R"(<video><source src="/a.ogv"><source src="/b.MP4"></video>)",
       "https://videos.example/b.MP4"},
      {"else the first source", R"(<video><source src="/a.webm"><source src="/b.ogv"></video>)",
       "https://videos.example/a.webm"},
      {"hls source kind", R"(<video><source src="/live/x" type="application/x-mpegURL"></video>)",
       "https://videos.example/live/x", "video", "hls"},
      {"first video of several", R"(<video src="/one.mp4"></video><video src="/two.mp4"></video>)",
       "https://videos.example/one.mp4"},
      {"a video without address is passed over",
       R"(<video poster="p.jpg"></video><video src="/two.mp4"></video>)",
       "https://videos.example/two.mp4"},
      {"base href", R"(<base href="https://cdn.example/v/"><video src="c.mp4"></video>)",
       "https://cdn.example/v/c.mp4"},
      {"protocol-relative takes the page's scheme", R"(<video src="//cdn.example/p.mp4">)",
       "https://cdn.example/p.mp4"},
      {"entities decoded, WHATWG serialized",
       R"(<video src="/a b/ü.mp4?x=1&amp;y=&quot;2&quot;"></video>)",
       "https://videos.example/a%20b/%C3%BC.mp4?x=1&y=%222%22"},
  };
  for (const auto& c : cases) {
    Check(c);
  }
}

TEST(ExtractMedia, JsonLd) {
  const Case cases[] = {
      {"top-level VideoObject",
       R"(<script type="application/ld+json">{"@type":"VideoObject","contentUrl":"https://c.example/v.mp4"}</script>)",
       "https://c.example/v.mp4", "json-ld"},
      {"in an array",
       R"(<script type="application/ld+json">[{"@type":"Person"},{"@type":"VideoObject","contentUrl":"/v2.mp4"}]</script>)",
       "https://videos.example/v2.mp4", "json-ld"},
      {"in @graph",
       R"(<script type="application/ld+json">{"@context":"https://schema.org","@graph":[{"@type":"WebPage"},{"@type":"VideoObject","contentUrl":"https://c.example/g.m3u8"}]}</script>)",
       "https://c.example/g.m3u8", "json-ld", "hls"},
      {"under video",
       R"(<script type="application/ld+json">{"@type":"NewsArticle","video":{"@type":"VideoObject","contentUrl":"https://c.example/n.mp4"}}</script>)",
       "https://c.example/n.mp4"},
      {"@type as a list",
       R"(<script type="application/ld+json">{"@type":["VideoObject","CreativeWork"],"contentUrl":"https://c.example/l.mp4"}</script>)",
       "https://c.example/l.mp4"},
      {"escaped slashes",
       R"(<script type="application/ld+json">{"@type":"VideoObject","contentUrl":"https:\/\/c.example\/e.mp4?a=1\u0026b=2"}</script>)",
       "https://c.example/e.mp4?a=1&b=2"},
      {"thumbnail is no answer",
       R"(<script type="application/ld+json">{"@type":"VideoObject","thumbnailUrl":"https://c.example/t.jpg"}</script>)",
       ""},
      {"an ImageObject's contentUrl is no answer",
       R"(<script type="application/ld+json">{"@type":"ImageObject","contentUrl":"https://c.example/i.mp4"}</script>)",
       ""},
      {"broken JSON is passed over",
       R"(<script type="application/ld+json">{"@type":"VideoObject",</script><script type="application/ld+json">{"@type":"VideoObject","contentUrl":"/ok.mp4"}</script>)",
       "https://videos.example/ok.mp4"},
  };
  for (const auto& c : cases) {
    Check(c);
  }
}

TEST(ExtractMedia, OpenGraphAndTwitter) {
  // The first row puts og:video ahead of the secure address in the page, so it passes only if the
  // property's rank decides and not its position. The text/html row depends on a second meta
  // element: the type has to be read together with the address it qualifies. For Twitter only the
  // stream is an answer; the player address beside it is an embed page.
  const Case cases[] = {
      {"og:video:secure_url before og:video",
       R"(<meta property="og:video" content="http://c.example/plain.mp4"><meta property="og:video:secure_url" content="https://c.example/secure.mp4">)",
       "https://c.example/secure.mp4", "open-graph"},
      {"og:video:url", R"(<meta property="og:video:url" content="https://c.example/u.mp4">)",
       "https://c.example/u.mp4"},
      {"name instead of property, content first, single quotes",
       R"(<meta content='https://c.example/n.mp4' name='og:video'>)", "https://c.example/n.mp4"},
      {"og:video of type text/html is a player page",
       R"(<meta property="og:video" content="https://player.example/embed/9"><meta property="og:video:type" content="text/html">)",
       ""},
      {"twitter:player:stream",
       R"(<meta name="twitter:player" content="https://p.example/embed"><meta name="twitter:player:stream" content="https://c.example/tw.mp4">)",
       "https://c.example/tw.mp4"},
      {"link rel=video_src", R"(<link rel="video_src" href="/vs.mp4">)",
       "https://videos.example/vs.mp4"},
      {"og:image is no answer", R"(<meta property="og:image" content="https://c.example/i.mp4">)",
       ""},
  };
  for (const auto& c : cases) {
    Check(c);
  }
}

TEST(ExtractMedia, PlayerSetups) {
  const Case cases[] = {
      {"jwplayer file",
       R"(<script>jwplayer("p").setup({ file: "https://c.example/jw/stream", image: "x.jpg" });</script>)",
       "https://c.example/jw/stream", "player"},
      {"jwplayer sources, subtitles passed over",
       R"(<script>jwplayer('p').setup({tracks:[{file:'/subs/en.vtt'}], sources: [{file: '/jw.mp4'}]});</script>)",
       "https://videos.example/jw.mp4"},
      {"video.js data-setup",
       R"(<div data-setup='{"sources":[{"src":"/vjs.webm","type":"video/webm"},{"src":"/vjs.mp4","type":"video/mp4"}]}'></div>)",
       "https://videos.example/vjs.mp4", "player"},
      {"videojs src object",
       R"(<script>var p = videojs('v'); p.src({type: 'video/mp4', src: 'https://c.example/vjs/7'});</script>)",
       "https://c.example/vjs/7"},
      {"videojs src string", R"(<script>videojs('v').src("https://c.example/s.mp4");</script>)",
       "https://c.example/s.mp4"},
      {"video_url key with escapes",
       R"(<script>window.__data = {"video_url":"https:\/\/c.example\/d.mp4?x=1\u0026y=2"};</script>)",
       "https://c.example/d.mp4?x=1&y=2"},
      {"videoUrl assignment", R"(<script>var videoUrl = 'https://c.example/a.mp4';</script>)",
       "https://c.example/a.mp4"},
      {"hls key", R"(<script>cfg = {hls: "https://c.example/h/master.m3u8"}</script>)",
       "https://c.example/h/master.m3u8", "player", "hls"},
      {"script text keeps its character references as written",
       R"(<script>var contentUrl = "https://c.example/e.mp4?a=1&amp;b=2";</script>)",
       "https://c.example/e.mp4?a=1&amp;b=2"},
      {"data attribute config", R"(<div data-config='{"file":"https://c.example/dc.mp4"}'></div>)",
       "https://c.example/dc.mp4"},
      {"a key holding no media name is no answer",
       R"(<script>var videoUrl = "https://c.example/watch?v=1";</script>)", ""},
  };
  for (const auto& c : cases) {
    Check(c);
  }
}

TEST(ExtractMedia, ManifestAnywhere) {
  // No key or player call that another form knows surrounds these addresses; the .m3u8 or .mpd
  // name alone makes them answers. That name also settles the kind, hls or dash. In the last row
  // ".m3u8" is followed by another letter and stands in a query value, so a plain substring search
  // would wrongly match it.
  const Case cases[] = {
      {"m3u8 in a script string",
       R"(<script>start("https://live.example/a/index.m3u8?token=abc")</script>)",
       "https://live.example/a/index.m3u8?token=abc", "manifest", "hls"},
      {"escaped mpd in JSON",
       R"(<script>{"x":{"y":"https:\/\/d.example\/m\/stream.mpd"}}</script>)",
       "https://d.example/m/stream.mpd", "manifest", "dash"},
      {"relative manifest in a data attribute", R"(<div data-hls="/hls/live.m3u8"></div>)",
       "https://videos.example/hls/live.m3u8", "manifest", "hls"},
      {"manifest in plain text", "<p>Stream: https://live.example/t.m3u8</p>",
       "https://live.example/t.m3u8", "manifest", "hls"},
      {"m3u8 only in a query is no answer", R"(<a href="/go?next=x.m3u8x">go</a>)", ""},
  };
  for (const auto& c : cases) {
    Check(c);
  }
}

TEST(ExtractMedia, PriorityOfForms) {
  // In each of the three snippets the form that must lose comes first in the page, so taking the
  // first match in document order would fail. Together they fix the chain: video element, JSON-LD,
  // Open Graph, player set-up.
  Check({"video element before JSON-LD and Open Graph",
         R"(<meta property="og:video" content="https://c.example/og.mp4">
            <script type="application/ld+json">{"@type":"VideoObject","contentUrl":"https://c.example/ld.mp4"}</script>
            <video src="https://c.example/el.mp4"></video>)",
         "https://c.example/el.mp4", "video"});
  Check({"JSON-LD before Open Graph",
         R"(<meta property="og:video" content="https://c.example/og.mp4">
            <script type="application/ld+json">{"@type":"VideoObject","contentUrl":"https://c.example/ld.mp4"}</script>)",
         "https://c.example/ld.mp4", "json-ld"});
  Check({"Open Graph before a player set-up",
         R"(<script>var videoUrl = 'https://c.example/p.mp4';</script>
            <meta property="og:video" content="https://c.example/og.mp4">)",
         "https://c.example/og.mp4", "open-graph"});
}

TEST(ExtractMedia, CandidatesAreTheChosenThenWhatTheOtherFormsSaw) {
  const auto page = ParseUrl(kPage);
  ASSERT_TRUE(page);
  // The first row lists its forms in exactly the reverse of the wanted order, so neither page
  // order nor its absence can pass by luck. In the second, "/a.mp4" occurs twice but resolves to
  // one address and is listed once. The segment row moves the manifest ahead of the video
  // element's own .ts address, an exception to the usual rank of forms. In the teaser row the
  // muted, looping, autoplaying video comes first in the page yet yields to the one with controls.
  const struct {
    const char* what;
    std::string html;
    std::vector<std::string> want;  // "kind url", the chosen first
  } rows[] = {
      {"every form, in the forms' order",
       R"(<script>var u = "https://c.example/live/x.mpd";</script>
          <meta property="og:video" content="https://c.example/og.mp4">
          <script type="application/ld+json">{"@type":"VideoObject","contentUrl":"https://c.example/ld.m3u8"}</script>
          <video src="https://c.example/el.mp4"></video>
          )",
       {"file https://c.example/el.mp4", "hls https://c.example/ld.m3u8",
        "file https://c.example/og.mp4", "dash https://c.example/live/x.mpd"}},
      {"one address named by several forms is listed once",
       R"(<meta property="og:video" content="/a.mp4"><video src="/a.mp4"></video>)",
       {"file https://videos.example/a.mp4"}},
      {"a segment's manifest is chosen, the segment listed after it",
       R"(<video src="/s/seg1.ts"></video><script>p.load("/s/index.m3u8")</script>)",
       {"hls https://videos.example/s/index.m3u8", "file https://videos.example/s/seg1.ts"}},
      {"the main player, the other forms, then the other players",
       R"(<video muted loop autoplay src="/teaser.mp4"></video>
          <meta property="og:video" content="/og.mp4">
          <video controls src="/main.mp4"></video><audio src="/a.mp3"></audio>)",
       {"file https://videos.example/main.mp4", "file https://videos.example/og.mp4",
        "file https://videos.example/teaser.mp4", "file https://videos.example/a.mp3"}},
      {"nothing found, nothing listed", R"(<p>no video</p><img src="/x.jpg">)", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Extraction result = ExtractMedia(row.html, *page);
    std::vector<std::string> got;
    for (const Candidate& candidate : result.candidates) {
      // Kind and address are joined into one string so that a single vector comparison covers the
      // order, the number and both values, and a failure prints the whole list.
      got.push_back(std::string(MediaKindName(candidate.kind)) + " " + candidate.media.href);
    }
    EXPECT_EQ(got, row.want);
    // When anything is listed, the first candidate must be the chosen answer. The empty row skips
    // this, since front() on an empty vector is undefined.
    if (!got.empty()) {
      ASSERT_TRUE(result.found);
      EXPECT_EQ(result.candidates.front().media.href, result.found->media.href);
    }
  }
}

TEST(ExtractMedia, TitleThumbnailAndDurationWhereThePageSaysThem) {
  const auto page = ParseUrl(kPage);
  ASSERT_TRUE(page);
  // The title is 510 + 2 + 2 = 514 bytes, as each \xC3\xA9 pair is one two-byte character. The
  // limit of 512 leaves room for the first pair and drops the second, which is the 512 bytes the
  // row expects.
  const std::string longTitle = "<title>" + std::string(510, 'a') + "\xC3\xA9\xC3\xA9</title>";
  // Title, thumbnail and duration are each settled separately, so one row can mix sources. Several
  // rows hold no playable address, and found is not examined: details are expected even when no
  // media is found. The first row takes 125 seconds from Open Graph over the 60 of PT1M.
  // PT1H2M3.5S gives 3600 + 120 + 3.5 = 3723.5. Runs of white space, line breaks included, shrink
  // to one space in titles, and a title of nothing but spaces counts as none.
  const struct {
    const char* what;
    std::string html;
    std::string title;
    std::string thumbnail;  // empty: none
    double duration;        // 0: none
  } rows[] = {
      {"Open Graph over JSON-LD over the page's own",
       R"(<title>Page</title><video poster="/p.jpg"></video>
          <script type="application/ld+json">{"@type":"VideoObject","name":"LD","thumbnailUrl":"/ld.jpg","duration":"PT1M"}</script>
          <meta property="og:title" content="OG  &amp;
           title"><meta property="og:image" content="/og.jpg"><meta property="og:video:duration" content="125">)",
       "OG & title", "https://videos.example/og.jpg", 125},
      {"JSON-LD in a graph, thumbnails as a list, an ISO duration",
       R"(<title>Page</title><script type="application/ld+json">{"@graph":[{"@type":"WebPage","name":"no"},
          {"@type":"VideoObject","name":"Clip \u00e9","thumbnailUrl":["//i.example/t.png","/x.png"],"duration":"PT1H2M3.5S"}]}</script>)",
       "Clip \xC3\xA9", "https://i.example/t.png", 3723.5},
      {"the page's <title> and the video's poster",
       R"(<head><title>
            My   clip </title></head><video poster="thumbs/1.jpg" src="/v.mp4"></video>)",
       "My clip", "https://videos.example/watch/thumbs/1.jpg", 0},
      {"video:duration, an ImageObject thumbnail",
       R"(<meta name="video:duration" content=" 42 "><script type="application/ld+json">
          {"@type":"VideoObject","thumbnailUrl":{"@type":"ImageObject","url":"https://i.example/o.jpg"}}</script>)",
       "", "https://i.example/o.jpg", 42},
      {"a title cut at 512 bytes, not inside a character", longTitle,
       std::string(510, 'a') + "\xC3\xA9", "", 0},
      {"malformed and unbounded values are left out",
       R"html(<meta property="og:image" content="javascript:alert(1)"><meta property="og:video:duration" content="-5">
          <script type="application/ld+json">{"@type":"VideoObject","name":42,"duration":"P1Y"}</script>
          <video poster="data:image/png;base64,AAAA"></video><title>   </title>)html",
       "", "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Extraction result = ExtractMedia(row.html, *page);
    EXPECT_EQ(result.details.title, row.title);
    // A missing thumbnail is turned into an empty string so that it can be compared with the row
    // without dereferencing an empty optional.
    EXPECT_EQ(result.details.thumbnail ? result.details.thumbnail->href : "", row.thumbnail);
    // An absent duration and one of zero look the same here, because both compare as 0.
    EXPECT_EQ(result.details.duration.value_or(0), row.duration);
  }
}

TEST(ExtractMedia, IsoDurations) {
  // Days and weeks have a fixed length: P1DT1S is 86400 + 1 and P1W is 7 * 86400 = 604800. Years
  // and months do not, so P1Y and P1M are refused; the M counts as minutes only after the T. Units
  // must come in falling order and once each, which rules out PT1S1M and PT1H1H. P9999999DT1S is
  // well formed but would be 863,999,913,601 seconds, and it is refused too.
  const struct {
    const char* text;
    double seconds;  // 0: refused
  } rows[] = {
      {"PT90S", 90},   {"PT1H2M3S", 3723},  {"P1DT1S", 86401}, {"PT0.5S", 0.5}, {" PT2M ", 120},
      {"P1W", 604800}, {"PT", 0},           {"P", 0},          {"PT0S", 0},     {"P1Y", 0},
      {"P1M", 0},      {"PT1S1M", 0},       {"PT1H1H", 0},     {"PT-1S", 0},    {"1M", 0},
      {"PT5", 0},      {"P9999999DT1S", 0}, {"PTxS", 0},       {"P1DT", 0},     {"PT1e3S", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // The comparison is exact, which works because the fractional value used, 0.5, has an exact
    // binary form. PT0S passes whether the parser refuses it or returns zero.
    EXPECT_EQ(detail::ParseIsoDuration(row.text).value_or(0), row.seconds);
  }
}

TEST(ExtractMedia, NoFalsePositives) {
  // The concatenated and templated rows hold pieces of addresses that exist only once a script has
  // run, so joining or trimming them would invent an address. The javascript: row uses the
  // delimiter R"x(...)x" because its text contains a parenthesis followed by a quote, which would
  // end a plain raw string. The last row passes the length 14 explicitly, since its first byte is
  // NUL and a C string would end there.
  const Case cases[] = {
      {"string concatenation", R"(<script>var s = '<video src="'+videoSrc+'"></video>';</script>)",
       ""},
      {"concatenated key value",
       R"(<script>var file = "https://c.example/" + id + ".mp4";</script>)", ""},
      {"template placeholder", R"(<video src="{{ video.url }}"></video>)", ""},
      {"template literal", "<script>var videoUrl = `https://c.example/${id}.mp4`;</script>", ""},
      {"image as a video src", R"(<video src="/poster.jpg"></video>)", ""},
      {"subtitle track", R"(<video><track src="/en.vtt"></video>)", ""},
      {"script address", R"(<script src="https://c.example/player.js"></script>)", ""},
      {"javascript: scheme", R"x(<video src="javascript:alert(1)"></video>)x", ""},
      {"data: scheme", R"(<video src="data:video/mp4;base64,AAAA"></video>)", ""},
      {"an mp4 link is no player", R"(<a href="https://c.example/a.mp4">download</a>)", ""},
      {"an image key", R"(<script>var image = "https://c.example/x.png";</script>)", ""},
      {"empty page", "", ""},
      {"not HTML at all", std::string("\x00\x01\xFF\xFE garbage \x80", 14), ""},
  };
  for (const auto& c : cases) {
    Check(c);
  }
}

// A character reference is decoded once, by the parser, where a browser decodes it (attribute
// values, text) and nowhere else (script text): "&amp;amp;" in markup is a literal "&amp;".
TEST(ExtractMedia, CharacterReferencesAreDecodedOnce) {
  // The doubled reference "&amp;amp;" is the probe: one decoding leaves "&amp;", a second would
  // leave "&" and change the expected address. In the numeric row "&#38;amp;" likewise ends as
  // "&amp;", while "&#x26;c" ends as "&c". "&copy=2" stays whole because in an attribute a
  // reference without a semicolon is not decoded when "=" follows. For data-setup and data-config
  // the attribute is decoded first and the JSON read afterwards, and that second step must leave
  // references alone.
  const Case cases[] = {
      {"video src", R"(<video src="/v.mp4?a=1&amp;amp;b=2"></video>)",
       "https://videos.example/v.mp4?a=1&amp;b=2", "video"},
      {"numeric reference", R"(<video src="/v.mp4?a=1&#38;amp;b=2&#x26;c"></video>)",
       "https://videos.example/v.mp4?a=1&amp;b=2&c", "video"},
      {"source src", R"(<video><source src="/s.mp4?a&amp;amp;b" type="video/mp4"></video>)",
       "https://videos.example/s.mp4?a&amp;b", "video"},
      {"named reference without semicolon in an attribute stays",
       R"(<video src="/v.mp4?a=1&copy=2"></video>)", "https://videos.example/v.mp4?a=1&copy=2"},
      {"JSON-LD script",
       R"(<script type="application/ld+json">{"@type":"VideoObject","contentUrl":"/l.mp4?a&amp;b"}</script>)",
       "https://videos.example/l.mp4?a&amp;b", "json-ld"},
      {"Open Graph content",
       R"(<meta property="og:video" content="https://c.example/o.mp4?a&amp;amp;b">)",
       "https://c.example/o.mp4?a&amp;b", "open-graph"},
      {"link href", R"(<link rel="video_src" href="/k.mp4?a&amp;amp;b">)",
       "https://videos.example/k.mp4?a&amp;b", "open-graph"},
      {"video.js data-setup",
       R"(<div data-setup='{"sources":[{"src":"/d.mp4?a&amp;amp;b"}]}'></div>)",
       "https://videos.example/d.mp4?a&amp;b", "player"},
      {"player script", R"(<script>jwplayer("p").setup({file: "/j.mp4?a&amp;b"});</script>)",
       "https://videos.example/j.mp4?a&amp;b", "player"},
      {"data attribute config", R"(<div data-config='{"file":"/c.mp4?a&amp;amp;b"}'></div>)",
       "https://videos.example/c.mp4?a&amp;b", "player"},
      {"manifest in an attribute", R"(<div data-hls="/h.m3u8?a&amp;amp;b"></div>)",
       "https://videos.example/h.m3u8?a&amp;b", "manifest", "hls"},
      {"manifest in text", "<p>https://l.example/t.m3u8?a=1&amp;b=2</p>",
       "https://l.example/t.m3u8?a=1&b=2", "manifest", "hls"},
      {"manifest in a script", R"(<script>load("/s.m3u8?a&amp;b")</script>)",
       "https://videos.example/s.m3u8?a&amp;b", "manifest", "hls"},
  };
  for (const auto& c : cases) {
    Check(c);
  }
  // Check looks only at the chosen media, so the address of an iframe needs its own call. It must
  // obey the same single decoding.
  const auto page = ParseUrl(kPage);
  ASSERT_TRUE(page);
  const Extraction frames = ExtractMedia(R"(<iframe src="/e?a&amp;amp;b"></iframe>)", *page);
  // Stops the test if the list is not exactly one long, because the next line indexes it.
  ASSERT_EQ(frames.frames.size(), 1u);
  EXPECT_EQ(frames.frames[0].href, "https://videos.example/e?a&amp;b");
}

// The document's base address: the first HTML <base> in tree order that has an href.
TEST(ExtractMedia, BaseAddress) {
  const Case cases[] = {
      {"a base with only a target is passed over",
       R"(<base target="_blank"><base href="https://cdn.example/v/"><video src="c.mp4">)",
       "https://cdn.example/v/c.mp4"},
      {"the first of two hrefs wins",
       R"(<base href="https://one.example/a/"><base href="https://two.example/b/"><video src="c.mp4">)",
       "https://one.example/a/c.mp4"},
      {"a relative base resolves against the page", R"(<base href="/media/"><video src="c.mp4">)",
       "https://videos.example/media/c.mp4"},
      {"a base later in the page still sets it",
       R"(<video src="c.mp4"></video><base href="https://cdn.example/v/">)",
       "https://cdn.example/v/c.mp4"},
      {"a base that names no http address leaves the page's",
       R"x(<base href="javascript:void(0)"><video src="c.mp4">)x",
       "https://videos.example/watch/c.mp4"},
      {"a base in a template is not in the document",
       R"(<template><base href="https://t.example/"></template><video src="c.mp4">)",
       "https://videos.example/watch/c.mp4"},
      {"an SVG base is no HTML base",
       R"(<svg><base href="https://s.example/"></base></svg><video src="c.mp4">)",
       "https://videos.example/watch/c.mp4"},
      {"no base", R"(<video src="c.mp4">)", "https://videos.example/watch/c.mp4"},
  };
  for (const auto& c : cases) {
    Check(c);
  }
}

// Characters a browser percent-encodes are answered encoded, as the WHATWG URL serializer
// writes them; template placeholders stay no answer.
TEST(ExtractMedia, AddressesAreAnsweredEncoded) {
  // The set of encoded characters depends on the part of the address. Braces become %7B and %7D in
  // a path but stay in a query, while angle brackets become %3C and %3E in both. A single pair of
  // braces is therefore an ordinary, if odd, path and is answered; only "{{" and "${" mark a
  // placeholder. Such a check has to see the text before encoding, or look for the encoded braces.
  const Case cases[] = {
      {"angle brackets in the path", R"(<video src="/a&lt;b&gt;.mp4"></video>)",
       "https://videos.example/a%3Cb%3E.mp4"},
      {"braces in the path", R"(<video src="/{id}/v.mp4"></video>)",
       "https://videos.example/%7Bid%7D/v.mp4"},
      {"braces stay in the query, angle brackets do not", R"(<video src="/v.mp4?q={x}&r=<y>">)",
       "https://videos.example/v.mp4?q={x}&r=%3Cy%3E"},
      {"in a player script", R"(<script>var videoUrl = "https://c.example/{a}/b<c>.mp4";</script>)",
       "https://c.example/%7Ba%7D/b%3Cc%3E.mp4", "player"},
      {"space, quote and non-ASCII", R"(<video src="/a b/&quot;ü&quot;.mp4"></video>)",
       "https://videos.example/a%20b/%22%C3%BC%22.mp4"},
      {"a mustache placeholder is no answer", R"(<video src="/{{id}}.mp4"></video>)", ""},
      {"a template literal placeholder is no answer", R"(<video src="/${id}.mp4"></video>)", ""},
  };
  for (const auto& c : cases) {
    Check(c);
  }
}

// An answer is at most kMaxAnswerBytes long, serialized, as the page address is.
TEST(ExtractMedia, AnswersAreCappedInLength) {
  const auto page = ParseUrl(kPage);
  ASSERT_TRUE(page);
  const std::string origin = "https://videos.example/";
  // The origin with its slash is 23 bytes and the extension 4, so a path of this many letters plus
  // ".mp4" gives an address of exactly kMaxAnswerBytes.
  const std::size_t fill = kMaxAnswerBytes - origin.size() - 4;  // ".mp4"
  // The first two rows sit on either side of the limit, one byte apart. The last row would just
  // fit if its raw bytes were counted; percent-encoding writes three bytes for each non-ASCII byte
  // and pushes it over. It fails if the length is measured before serializing.
  const struct {
    std::string path;
    bool found;
  } rows[] = {
      {std::string(fill, 'a') + ".mp4", true},
      {std::string(fill + 1, 'a') + ".mp4", false},
      {std::string(fill / 3, 'a') + "Ã¼" + ".mp4", true},  // 6 bytes once encoded
      {std::string(fill - 4, 'a') + "Ã¼" + ".mp4", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.size());
    const Extraction result = ExtractMedia("<video src=\"/" + row.path + "\"></video>", *page);
    // An ASSERT here ends the whole test, not just the row. It also guards the dereference below,
    // since after it found holds a value whenever row.found is true.
    ASSERT_EQ(result.found.has_value(), row.found);
    if (row.found) {
      EXPECT_LE(result.found->media.href.size(), kMaxAnswerBytes);
    }
    // The added "x" spoils the .mp4 name and makes the address one byte longer.
    const Extraction frames = ExtractMedia("<iframe src=\"/" + row.path + "x\"></iframe>", *page);
    // The first row, at exactly the limit as a video, is one byte over it as a frame, so no frame
    // is listed. Only the row built from a third of the fill stays short enough to give one, which
    // is what the size condition picks out.
    EXPECT_EQ(frames.frames.size(), row.found && row.path.size() < fill ? 1u : 0u);
  }
}

TEST(ExtractMedia, FramesAreListedWhenNothingElseIsFound) {
  const auto page = ParseUrl(kPage);
  ASSERT_TRUE(page);
  // Covers both src and data-src on iframes, and an embed element, which is listed among the
  // frames even though its address ends in .mp4. The iframe that shows an image is left out, so
  // four elements give three entries, in page order.
  const Extraction result = ExtractMedia(
      R"(<iframe src="/embed/1"></iframe><iframe data-src="https://p.example/e.html"></iframe>
         <embed src="https://p.example/clip.mp4"><iframe src="/img.png"></iframe>)",
      *page);
  ASSERT_FALSE(result.found);
  ASSERT_EQ(result.frames.size(), 3u);
  EXPECT_EQ(result.frames[0].href, "https://videos.example/embed/1");
  EXPECT_EQ(result.frames[1].href, "https://p.example/e.html");
  EXPECT_EQ(result.frames[2].href, "https://p.example/clip.mp4");
  // A frame counts as media only when its own address says so: /embed/1 does not, clip.mp4 does.
  // The form reported is "iframe" for the embed element as well.
  EXPECT_FALSE(FrameAsMedia(result.frames[0]));
  const auto media = FrameAsMedia(result.frames[2]);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->form, "iframe");
}

TEST(ExtractMedia, HostileInputEndsWithADefinedResult) {
  const auto page = ParseUrl(kPage);
  ASSERT_TRUE(page);
  // Nesting 200,000 deep: the parser would take minutes, so the page is parsed in pieces no
  // deeper than browsers nest; a player before the deep part is found, and so is one after it,
  // which a browser keeps as well.
  std::string deep = R"(<video src="/before.mp4"></video>)";
  for (int i = 0; i < 200000; ++i) {
    deep += "<div>";
  }
  deep += R"(<video src="/deep.mp4"></video>)";
  // Declared outside the lambda because the result is handed back through the capture. The
  // assertions read it straight afterwards, so the call must have finished when RunWithLargeStack
  // returns.
  Extraction result;
  RunWithLargeStack([&] { result = ExtractMedia(deep, *page); });
  ASSERT_TRUE(result.found);
  EXPECT_EQ(result.found->media.href, "https://videos.example/before.mp4");
  // Removing 34 characters takes away the whole leading video element, which is 33 long. The only
  // player left is the one behind the nesting, so this run cannot pass on the early one. If the
  // first snippet's text changes, this number has to change with it.
  RunWithLargeStack([&] { result = ExtractMedia(deep.substr(34), *page); });
  ASSERT_TRUE(result.found);
  EXPECT_EQ(result.found->media.href, "https://videos.example/deep.mp4");
  // 1,500 start tags without an end tag, a far milder case, called directly and not through
  // RunWithLargeStack. The player at the end must still be found.
  std::string ok;
  for (int i = 0; i < 500; ++i) {
    ok += "<div><p><li>";
  }
  ok += R"(<video src="/ok.mp4"></video>)";
  EXPECT_TRUE(ExtractMedia(ok, *page).found);
  // 1 << 20 puts 1,048,576 letters in the path. The markup and the extension are in order, so
  // length is the only ground for refusing it.
  const std::string huge = "<video src=\"/" + std::string(1 << 20, 'a') + ".mp4\"></video>";
  EXPECT_FALSE(ExtractMedia(huge, *page).found);
  // The page ends inside the string, with neither a closing quote nor a closing script tag. The
  // address looks complete, but without its end nobody can tell whether more was to follow, so it
  // is no answer.
  EXPECT_FALSE(ExtractMedia("<script>var file = \"https://c.example/a.mp4", *page).found);
}

// Pages of 4 MiB (half the default page cap), each made of one repeated piece that some form looks
// at closely. A scan that is not linear in the page makes one of these take minutes (the test's
// time-out); each ends with a defined result.
TEST(ExtractMedia, PathologicalPagesOfFullSize) {
  const auto page = ParseUrl(kPage);
  ASSERT_TRUE(page);
  // Adds whole units until the text reaches 4,194,304 bytes, so it may run over by less than one
  // unit. The unit must not be empty, or the loop would not end.
  auto repeat = [](const std::string& unit) {
    std::string text;
    while (text.size() < (4u << 20)) {
      text += unit;
    }
    return text;
  };
  // Each piece invites a scan to start again at every repeat: a manifest name that runs on with a
  // slash, a key holding an image, a call whose parenthesis is not closed, a JSON array that only
  // opens, and a frame. None contains a valid media address, so the expected result is the same
  // for all.
  const std::string pages[] = {
      repeat("a.m3u8/"),
      repeat("file:\"x.png\","),
      "<script>jwplayer" + repeat(".setup(") + "</script>",
      "<script type=application/ld+json>" + repeat("[") + "</script>",
      repeat("<iframe src=/f.html></iframe>"),
  };
  for (const auto& html : pages) {
    Extraction result;
    RunWithLargeStack([&] { result = ExtractMedia(html, *page); });
    // Only the first 40 characters are printed, enough to tell the pages apart without writing
    // megabytes into the log.
    EXPECT_FALSE(result.found) << html.substr(0, 40);
    // The frame page repeats its 29-byte element 144,632 times, always with the same address. The
    // check sets only an upper bound and does not say whether repeats are merged.
    EXPECT_LE(result.frames.size(), 16u);
  }
}

TEST(MediaKindOfResponse, ByTypeAndBody) {
  const auto address = ParseUrl("https://c.example/file.mp4");
  const auto page = ParseUrl("https://c.example/page");
  // Must come before the table, which dereferences both optionals to take the addresses of their
  // values.
  ASSERT_TRUE(address && page);
  // The type is compared without regard to case or parameters, as "Application/X-MPEGURL" and
  // "audio/mpeg; charset=x" show. When it says too little, the first bytes decide, and for an
  // empty octet-stream the .mp4 address does; an HTML type is refused even at that address. The
  // ftyp literal is split because an "f" right after \x20 would be read as another hex digit, and
  // its length 12 is given because it begins with NUL bytes.
  struct Row {
    const char* type;
    std::string head;
    // Points into one of the two optionals above, which outlive the table. Nearly all rows use the
    // address without a media extension, so that it cannot be what decides.
    const Url* where;
    const char* want;  // nullptr: not media
  } rows[] = {
      {"video/mp4", "", &*page, "file"},
      {"audio/mpeg; charset=x", "", &*page, "file"},
      {"application/vnd.apple.mpegurl", "", &*page, "hls"},
      {"Application/X-MPEGURL", "", &*page, "hls"},
      {"application/dash+xml", "", &*page, "dash"},
      {"text/plain", "#EXTM3U\n#EXT-X-VERSION:3\n", &*page, "hls"},
      {"application/xml", "<?xml version=\"1.0\"?><MPD xmlns=\"urn:mpeg:dash\">", &*page, "dash"},
      {"application/octet-stream",
       std::string("\0\0\0\x20"
                   "ftypisom",
                   12),
       &*page, "file"},
      {"application/octet-stream", "", &*address, "file"},
      {"text/html; charset=utf-8", "<html><video src=a.mp4>", &*address, nullptr},
      {"image/png", "\x89PNG", &*page, nullptr},
      {"text/plain", "hello", &*page, nullptr},
  };
  for (const auto& row : rows) {
    // Two types appear in more than one row, so for those the trace narrows a failure to a pair
    // and not to a single row.
    SCOPED_TRACE(row.type);
    const auto kind = MediaKindOfResponse(row.type, row.head, *row.where);
    if (row.want == nullptr) {
      EXPECT_FALSE(kind);
    } else {
      ASSERT_TRUE(kind);
      // Compares the characters of the two C strings; EXPECT_EQ on two char pointers would compare
      // their addresses.
      EXPECT_STREQ(MediaKindName(*kind), row.want);
    }
  }
}

}  // namespace
}  // namespace tolvane::resolver
