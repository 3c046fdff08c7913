// The rules that choose among a page's candidates, one row per rule: a piece of an address is
// never an answer, and a page's main player wins over its teasers.
#include "extract/candidate_chooser.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::resolver {
namespace {

constexpr char kPage[] = "https://videos.example/watch/42";

struct Row {
  const char* rule;
  std::string html;
  std::string media;  // empty: nothing is found
  // Spelled as MediaKindName spells it. Manifest rows must name "hls" or "dash"; the value is
  // ignored when media is empty.
  std::string kind = "file";
};

// Extracts one page and compares the result. The ASSERT inside returns from this function only, so
// a row that finds nothing fails by itself and the caller's loop goes on to the next rows.
void Check(const Row& row) {
  SCOPED_TRACE(row.rule);
  const Extraction result = ExtractMedia(row.html, ParseUrl(kPage).value());
  // An empty media turns the row into a negative test. The message dereferences result.found,
  // which is sound because gtest evaluates the streamed text only when the expectation fails, that
  // is, when something was found.
  if (row.media.empty()) {
    EXPECT_FALSE(result.found) << result.found->media.href << " (" << result.found->form << ")";
    return;
  }
  ASSERT_TRUE(result.found);
  EXPECT_EQ(result.found->media.href, row.media);
  EXPECT_STREQ(MediaKindName(result.found->kind), row.kind.c_str());
}

TEST(CandidateChooser, APieceOfAnAddressIsNeverOne) {
  // The last three rows guard the other side: a rejected piece must not end the search, and
  // neither a + elsewhere in the script nor a space before the quote may disqualify a whole
  // address. The JSON row needs the R"x( delimiter because its text contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  const Row rows[] = {
      {"joined after its closing quote, the manifest form",
       R"(<script>initialize(video, base + '/manifest.mpd')</script>)", ""},
      {"joined before its opening quote",
       R"(<script>var u = '/v/' + id + '.m3u8'; play(u);</script>)", ""},
      {"appended with +=", R"(<script>src += "/live/index.m3u8";</script>)", ""},
      {"joined without spaces, double quotes", R"(<script>load(cdn+"/a/master.m3u8")</script>)",
       ""},
      {"joined in JSON-escaped script text",
       R"x(<script>{"x":"init(host + \"/h/stream.mpd\")"}</script>)x", ""},
      {"root-relative after a template placeholder",
       "<script>player.load(`${base}/manifest.mpd`)</script>", ""},
      {"root-relative after a call", R"x(<script>load(origin()/x/a.m3u8)</script>)x", ""},
      {"a joined piece in a player key", R"(<script>var file = base + "/v.mp4";</script>)", ""},
      {"a piece passed over, the whole address after it found",
       R"(<script>init(base + '/manifest.mpd'); backup('https://c.example/full.mpd');</script>)",
       "https://c.example/full.mpd", "dash"},
      {"a whole quoted address beside a + elsewhere stays one",
       R"(<script>n = n + 1; start("https://live.example/a/index.m3u8");</script>)",
       "https://live.example/a/index.m3u8", "hls"},
      {"a root-relative address after a space stays one",
       R"(<script>start( '/hls/live.m3u8' )</script>)", "https://videos.example/hls/live.m3u8",
       "hls"},
  };
  for (const auto& row : rows) {
    Check(row);
  }
}

// The rows fix an order of precedence: a video that is muted, looping and autoplaying at once
// yields to other players, then controls count, then size, then document order. A better player
// that is still empty holds the answer back, so the result is nothing rather than the teaser.
TEST(CandidateChooser, TheMainPlayerWinsOverATeaser) {
  // Sizes are chosen so that one rule decides each row. In the "not all of" row, bg.mp4 has the
  // same 640x360 as larger.mp4 and stands before it, so it loses only for having all three teaser
  // attributes. The waiting player of 640x360 has 230400 pixels against the clip's 57600, exactly
  // four times. A manifest replaces a segment file from its own directory /live/, but not one from
  // /clips/ and not a whole mp4.
  const Row rows[] = {
      {"a muted looping autoplaying teaser loses to the player below it",
       R"(<video muted loop autoplay playsinline width="320" height="180" src="/teaser.mp4"></video>
          <video src="/main.mp4"></video>)",
       "https://videos.example/main.mp4"},
      {"controls wins over none",
       R"(<video src="/a.mp4"></video><video controls src="/b.mp4"></video>)",
       "https://videos.example/b.mp4"},
      {"controls wins over larger size",
       R"(<video width="1920" height="1080" src="/big.mp4"></video>
          <video controls width="640" height="360" src="/player.mp4"></video>)",
       "https://videos.example/player.mp4"},
      {"not all of muted, loop and autoplay is no teaser: size decides",
       R"(<video muted autoplay width="320" height="180" src="/small.mp4"></video>
          <video muted loop autoplay width="640" height="360" src="/bg.mp4"></video>
          <video muted loop width="640" height="360" src="/larger.mp4"></video>)",
       "https://videos.example/larger.mp4"},
      {"larger width and height attributes win",
       R"(<video width="320" height="180" src="/small.mp4"></video>
          <video width="1280" height="720" src="/large.mp4"></video>)",
       "https://videos.example/large.mp4"},
      {"a percentage or missing size decides nothing: document order",
       R"(<video width="100%" height="100%" src="/first.mp4"></video>
          <video width="1280" height="720" src="/second.mp4"></video>)",
       "https://videos.example/first.mp4"},
      {"a teaser above a main player that waits for its source: nothing yet",
       R"(<video muted loop autoplay width="160" height="120" src="/teaser.webm"></video>
          <video id="main" class="video-js" width="640" height="360" controls></video>)",
       ""},
      {"a teaser above an unsized player element: nothing yet",
       R"(<video muted loop autoplay src="/teaser.webm"></video><video id="player"></video>)", ""},
      {"a small clip beside a player four times its size that waits: nothing yet",
       R"(<video controls width="320" height="180" src="/clip.mp4"></video>
          <video controls width="640" height="360"></video>)",
       ""},
      {"a clip beside a smaller or unsized empty player is the answer",
       R"(<video controls width="640" height="360" src="/clip.mp4"></video>
          <video width="320" height="180"></video><video></video>)",
       "https://videos.example/clip.mp4"},
      {"an empty teaser slot holds nothing back",
       R"(<video muted loop autoplay src="/bg.mp4"></video><video muted loop autoplay></video>)",
       "https://videos.example/bg.mp4"},
      {"a teaser with the main address elsewhere: the address wins",
       R"(<video muted loop autoplay src="/teaser.webm"></video><video id="main"></video>
          <script>player.src({src: "/media/main.m3u8"})</script>)",
       "https://videos.example/media/main.m3u8", "hls"},
      {"a teaser alone is still the answer",
       R"(<video muted loop autoplay src="/only.mp4"></video>)", "https://videos.example/only.mp4"},
      {"a manifest over its own segments",
       R"(<video src="/live/seg-00001.ts"></video>
          <script>hls.loadSource("/live/index.m3u8")</script>)",
       "https://videos.example/live/index.m3u8", "hls"},
      {"a manifest elsewhere leaves a segment file of another stream",
       R"(<video src="/clips/seg-1.ts"></video><script>hls.loadSource("/live/index.m3u8")</script>)",
       "https://videos.example/clips/seg-1.ts"},
      {"a whole mp4 beside the manifest stays the answer",
       R"(<video src="/live/fallback.mp4"></video><script>x("/live/index.m3u8")</script>)",
       "https://videos.example/live/fallback.mp4"},
  };
  for (const auto& row : rows) {
    Check(row);
  }
}

// Tests the position rule without any HTML: what stands right before and after the candidate
// decides. A root-relative path directly after a closing bracket is a piece, but
// //cdn.example/m.mpd in the same place names its own host and is whole.
TEST(CandidateChooser, PiecesByPosition) {
  const struct {
    std::string text;
    std::string candidate;
    bool piece;
  } rows[] = {
      {"base + '/m.mpd'", "/m.mpd", true}, {"'/m.mpd' + q", "/m.mpd", true},
      {"x += '/m.mpd'", "/m.mpd", true},   {"x = '/m.mpd'", "/m.mpd", false},
      {"a[0]/m.mpd", "/m.mpd", true},      {"a]//cdn.example/m.mpd", "//cdn.example/m.mpd", false},
      {"'/m.mpd'", "/m.mpd", false},       {"/m.mpd", "/m.mpd", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // The end passed below is exclusive. In "x = '/m.mpd'" the candidate starts at 5 and ends at
    // 11, so the characters next to it are the two quotes. Each candidate must occur in its text,
    // or find returns npos and the range is meaningless.
    const std::size_t at = row.text.find(row.candidate);
    EXPECT_EQ(IsAddressPiece(row.text, at, at + row.candidate.size()), row.piece);
  }
  // Ranges that do not fit the text, here one that ends before it starts and one that ends at 9 in
  // a text of 3, must give false.
  EXPECT_FALSE(IsAddressPiece("abc", 2, 1));
  EXPECT_FALSE(IsAddressPiece("abc", 1, 9));
}

// Leading space is skipped and a fraction is dropped, so "12.5" gives 12. A percentage gives no
// value, which is what lets document order decide between players above. A number too large for 32
// bits is capped at 100000 instead of wrapping to a small size.
TEST(CandidateChooser, DimensionsAsHtmlReadsThem) {
  const struct {
    const char* value;
    std::optional<std::uint32_t> pixels;
  } rows[] = {
      {"640", 640u},        {" 360px", 360u},
      {"12.5", 12u},        {"100%", std::nullopt},
      {"", std::nullopt},   {"wide", std::nullopt},
      {"-5", std::nullopt}, {"99999999999999999999", 100000u},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    // Compares whole optionals, so a missing value and a parsed 0 would not pass for each other.
    EXPECT_EQ(ParseDimension(row.value), row.pixels);
  }
}

}  // namespace
}  // namespace tolvane::resolver
