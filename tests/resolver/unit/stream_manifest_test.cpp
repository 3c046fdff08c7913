/*
 * Checks how HLS playlists and DASH manifests are read into stream facts: a list of variants, and
 * whether the stream is live. Texts written in the tests go straight to the readers, and the lists
 * are compared whole, so the order of variants counts as well. Live has three answers, and an
 * empty one means that the text does not settle it. Broken, cut or foreign input must give fewer
 * facts rather than an error. Inputs built in loops check that reading stops at the variant cap
 * and copes with very deep nesting. The tests share no state and may run in any order.
 */
#include "media/stream_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolvane::resolver {
namespace {

// Builds an expected variant; `{}` stands for a number that is not known, and an empty string for
// missing codecs. Width and height have the same type, so swapping them still compiles.
StreamVariant V(std::optional<std::uint32_t> w, std::optional<std::uint32_t> h,
                std::optional<std::uint64_t> bandwidth, std::string codecs) {
  return {w, h, bandwidth, std::move(codecs)};
}

struct HlsRow {
  const char* name;
  std::string text;
  // Whether the text is the whole playlist or only its beginning. It decides what a missing end
  // tag means.
  bool complete;
  std::vector<StreamVariant> variants;
  std::optional<bool> live;
};

TEST(StreamManifest, HlsPlaylists) {
  // Holds what a simple split would get wrong: a comma inside the quoted codecs, attributes in
  // another order, `\r\n` line ends, and an I-frame tag that must not count as a variant. Two
  // variants are expected.
  const std::string master =
      "#EXTM3U\n#EXT-X-VERSION:6\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\"\n"
      "low/index.m3u8\n"
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=90000,URI=\"low/iframes.m3u8\"\n"
      "#EXT-X-STREAM-INF:CODECS=\"avc1.640028\",BANDWIDTH=2500000,RESOLUTION=1920x1080\r\n"
      "high/index.m3u8\r\n";
  // A hundred variants with bandwidths from 1000 to 1099, so that each one's number tells its
  // place.
  std::string many = "#EXTM3U\n";
  for (int i = 0; i < 100; ++i) {
    many += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(1000 + i) + "\nv.m3u8\n";
  }
  // An end tag or the type VOD makes live false, the latter even in a cut text. Segments without
  // an end make it true only when the text is complete, because in a cut one the end might still
  // follow. A master playlist leaves it empty. A bad value costs only itself: the row with
  // bandwidth -5 still yields a variant, with nothing known about it.
  const std::vector<HlsRow> rows = {
      {"master",
       master,
       true,
       {V(640, 360, 800000, "avc1.4d401e,mp4a.40.2"), V(1920, 1080, 2500000, "avc1.640028")},
       std::nullopt},
      {"vod media playlist",
       "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n",
       true,
       {},
       false},
      {"playlist type VOD before the cut",
       "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:4,\na.t",
       false,
       {},
       false},
      {"live: no end", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na.ts\n", true, {}, true},
      {"cut short: not known",
       "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na.ts\n#EXT-X-END",
       false,
       {},
       std::nullopt},
      {"bad values dropped, the variant kept",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=-5,RESOLUTION=99999x2,CODECS=\"<script>\"\nv\n",
       true,
       {V({}, {}, {}, "")},
       std::nullopt},
      {"unclosed quote",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5,CODECS=\"avc1\n",
       true,
       {V({}, {}, 5, "")},
       std::nullopt},
      {"not a playlist", "<html>#EXT-X-STREAM-INF:BANDWIDTH=5\n", true, {}, std::nullopt},
      {"empty", "", true, {}, std::nullopt},
      {"byte order mark",
       "\xEF\xBB\xBF#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=7\nv\n",
       true,
       {V({}, {}, 7, "")},
       std::nullopt},
  };
  for (const HlsRow& row : rows) {
    SCOPED_TRACE(row.name);
    const StreamFacts facts = ReadHlsPlaylist(row.text, row.complete);
    EXPECT_EQ(facts.variants, row.variants);
    EXPECT_EQ(facts.live, row.live);
  }
  const StreamFacts capped = ReadHlsPlaylist(many, true);
  ASSERT_EQ(capped.variants.size(), kMaxStreamVariants);
  // The first variants are kept, not the last or the best: variant i has bandwidth 1000 + i, and
  // the last one kept has index kMaxStreamVariants - 1.
  EXPECT_EQ(capped.variants.back().bandwidth, 1000 + kMaxStreamVariants - 1);
}

// Only a line after a stream tag counts, so the URI attribute and `stray.m3u8` are passed over.
// Then the blank line and the comment are skipped, and the spaces and `\r` around `v/low.m3u8` are
// trimmed. With no stream tag, or none followed by an address, the answer is empty.
TEST(StreamManifest, FirstVariantUri) {
  EXPECT_EQ(
      FirstVariantUri("#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"a.m3u8\"\nstray.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=1\n\n# comment\n  v/low.m3u8\r\nhigh.m3u8\n"),
      "v/low.m3u8");
  EXPECT_EQ(FirstVariantUri("#EXTM3U\n#EXTINF:4,\na.ts\n"), "");
  EXPECT_EQ(FirstVariantUri("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n"), "");
  EXPECT_EQ(FirstVariantUri(""), "");
}

// There is no flag for a cut text here: the type stands on the root element, so live is known as
// soon as that is read.
struct DashRow {
  const char* name;
  std::string xml;
  std::vector<StreamVariant> variants;
  std::optional<bool> live;
};

TEST(StreamManifest, DashManifests) {
  // Size and codecs pass down from the adaptation set unless a representation has its own: the
  // first gets 1280x720, the second keeps its 640x360 but takes the set's codecs. The last one
  // stands outside any set and must get nothing, which shows that inherited values end with their
  // set.
  const std::string vod =
      "<?xml version=\"1.0\"?>\n<!-- made by a packager -->\n"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\">"
      "<Period><AdaptationSet mimeType=\"video/mp4\" codecs=\"avc1.64001f\" width=\"1280\" "
      "height=\"720\">"
      "<Representation id=\"1\" bandwidth=\"1500000\"/>"
      "<Representation id=\"2\" bandwidth=\"700000\" width=\"640\" height=\"360\"/>"
      "</AdaptationSet>"
      "<AdaptationSet mimeType=\"audio/mp4\"><Representation bandwidth=\"128000\" "
      "codecs=\"mp4a.40.2\"/></AdaptationSet>"
      "<Representation bandwidth=\"1\"/></Period></MPD>";
  // Elements are known by name without their prefix, and a cut manifest keeps the representations
  // already read. With a DTD nothing is taken, not even the `dynamic` type, so no entity is ever
  // expanded into the codecs.
  const std::vector<DashRow> rows = {
      {"static, codecs and size from the adaptation set",
       vod,
       {V(1280, 720, 1500000, "avc1.64001f"), V(640, 360, 700000, "avc1.64001f"),
        V({}, {}, 128000, "mp4a.40.2"), V({}, {}, 1, "")},
       false},
      {"dynamic, prefixed names",
       "<mpd:MPD xmlns:mpd=\"urn:mpeg:dash:schema:mpd:2011\" type=\"dynamic\"><mpd:Period>"
       "<mpd:AdaptationSet><mpd:Representation bandwidth=\"9\"/></mpd:AdaptationSet>"
       "</mpd:Period></mpd:MPD>",
       {V({}, {}, 9, "")},
       true},
      {"cut short keeps what came first",
       "<MPD type=\"static\"><Period><AdaptationSet><Representation bandwidth=\"3\"/>"
       "<Representation band",
       {V({}, {}, 3, "")},
       false},
      {"a DTD is refused",
       "<!DOCTYPE MPD [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
       "<MPD type=\"dynamic\"><Representation codecs=\"&b;\"/></MPD>",
       {},
       std::nullopt},
      {"another root", "<html><Representation bandwidth=\"3\"/></html>", {}, std::nullopt},
      {"not XML", "#EXTM3U\n", {}, std::nullopt},
      {"empty", "", {}, std::nullopt},
  };
  for (const DashRow& row : rows) {
    SCOPED_TRACE(row.name);
    const StreamFacts facts = ReadDashManifest(row.xml);
    EXPECT_EQ(facts.variants, row.variants);
    EXPECT_EQ(facts.live, row.live);
  }
}

// As a Windows packager may write one: UTF-16 in either byte order, by its byte order mark.
TEST(StreamManifest, DashManifestsInUtf16) {
  // Pure ASCII, which is what allows the loop below to widen it one byte at a time.
  const std::string_view manifest =
      "<MPD type=\"dynamic\"><Period><AdaptationSet codecs=\"avc1.64001f\">"
      "<Representation bandwidth=\"900\"/></AdaptationSet></Period></MPD>";
  for (const bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "UTF-16BE" : "UTF-16LE");
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : manifest) {
      // An ASCII character in UTF-16 is itself and a zero byte, the zero first in big-endian: `<`
      // becomes 00 3C or 3C 00. The braces build a string of two characters, so the zero is kept
      // and does not end the text.
      bytes += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    const StreamFacts facts = ReadDashManifest(bytes);
    EXPECT_EQ(facts.variants, std::vector<StreamVariant>{V({}, {}, 900, "avc1.64001f")});
    EXPECT_EQ(facts.live, true);
  }
}

TEST(StreamManifest, DeepAndManyElementsEndTheRead) {
  // A hundred thousand elements, none closed. The reader must come back without using up the
  // stack, and with no variants.
  std::string deep = "<MPD>";
  for (int i = 0; i < 100000; ++i) {
    deep += "<a>";
  }
  EXPECT_TRUE(ReadDashManifest(deep).variants.empty());
  // 5000 representations, far more than are kept; reading must end at the cap with those found so
  // far.
  std::string many = "<MPD><Period><AdaptationSet>";
  for (int i = 0; i < 5000; ++i) {
    many += "<Representation bandwidth=\"" + std::to_string(i + 1) + "\"/>";
  }
  many += "</AdaptationSet></Period></MPD>";
  const StreamFacts facts = ReadDashManifest(many);
  ASSERT_EQ(facts.variants.size(), kMaxStreamVariants);
  // This root has no type, which in DASH means static, so live is false and not empty.
  EXPECT_EQ(facts.live, false);
}

}  // namespace
}  // namespace tolvane::resolver
