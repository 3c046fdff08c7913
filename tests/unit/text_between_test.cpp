#include "resolve/text_between.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

std::string Start() { return std::string(StartMarker().View()); }
std::string End() { return std::string(EndMarker().View()); }

TEST(Markers, AreTheFixedFragments) {
  EXPECT_EQ(TextLength(StartMarker()), 140);
  EXPECT_EQ(TextLength(EndMarker()), 98);
  EXPECT_TRUE(Start().starts_with("  \t<hr />\r\n  \t<br />\r\n  <video id=\"my-video\""));
  EXPECT_TRUE(Start().ends_with("data-setup=\"{}\">\r\n    <source src=\""));
  EXPECT_TRUE(End().starts_with("\" type='video/mp4'>\r\n    <source src=\"MY_VIDEO.webm\""));
  EXPECT_TRUE(End().ends_with("\r\n    <p class=\"vjs-no-js\">"));
}

std::string Upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

struct Case {
  const char* what;
  std::string page;
  std::string want;
};

TEST(TextBetween, Cases) {
  const std::string media = "http://127.0.0.1:8720/media/a%20b.mp4?x=1&y=2";
  const Case cases[] = {
      {"both markers", "<html>" + Start() + media + End() + "</p></video>", media},
      {"case folded", Upper(Start()) + media + Upper(End()), media},
      {"white space must match", Start().replace(2, 1, " ") + media + End(), ""},
      {"line ends must match", Start().replace(9, 1, "") + media + End(), ""},
      {"no end marker", Start() + media + "\" type='video/mp4'>", ""},
      {"empty src", Start() + End(), ""},
      // One quote closing both markers: the end marker starts at p + 139, inside the start.
      {"shared quote", Start() + End().substr(1), ""},
      {"no start marker", std::string(200, 'x') + End(), ""},
      {"no start marker, short page", "ab" + End(), ""},
      {"empty page", "", ""},
      {"first start marker counts",
       Start() + "first" + End() + Start() + "second" + End(), "first"},
      // An odd run of bytes >= 0x80 makes the marker's first byte a trail byte.
      {"hidden by a double-byte lead", "\xE4\xBD\xA0" + Start() + media + End(), ""},
      {"even run keeps it", "\xC4\xE3" + Start() + media + End(), media},
      {"start marker at the very end", "x" + Start(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextBetween(ByteText(c.page), StartMarker(), EndMarker()).View(), c.want) << c.what;
  }
}

TEST(TextBetween, EndMarkerSearchStartsAtPPlusItsOwnLength) {
  // With markers of other lengths the rule is visible directly: p = 1, le = 2, so the end
  // marker is searched from 3 and the one at 2 is skipped.
  EXPECT_EQ(TextBetween("[]ab]c", "[", "]c").View(), "]ab");
}

}  // namespace
}  // namespace tolvane
