#include "resolve/text_between.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

std::string Start() {
  return std::string(StartMarker().View());
}
std::string End() {
  return std::string(EndMarker().View());
}

std::string Upper(std::string s) {
  for (auto& ch : s)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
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
      {"first start marker counts", Start() + "first" + End() + Start() + "second" + End(),
       "first"},
      // An odd run of bytes >= 0x80 makes the marker's first byte a trail byte.
      {"hidden by a double-byte lead", "\xE4\xBD\xA0" + Start() + media + End(), ""},
      {"even run keeps it", "\xC4\xE3" + Start() + media + End(), media},
      {"start marker at the very end", "x" + Start(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextBetween(ByteText(c.page), StartMarker(), EndMarker()).View(), c.want) << c.what;
  }
}

TEST(TextBetween, TheEndMarkerIsSearchedFromPPlusTheEndMarkersLength) {
  // Searching from p + ls (the start marker's end) would give other results in each of these.
  struct Rule {
    const char* what;
    std::string text;
    std::string start;
    std::string end;
    std::string want;
  };
  const Rule cases[] = {
      // ls = 1 < le = 2: the end marker right after the start is skipped, the next one counts.
      {"an end marker inside the first le bytes is skipped", "[]cx]c", "[", "]c", "]cx"},
      {"the one right after the start is not seen", "[]c]c", "[", "]c", "]c"},
      // The fixed markers, ls = 140 > le = 98: an end marker that begins inside the start
      // marker's own occurrence is found first and gives a negative count, even when a real
      // one follows.
      {"a shared quote hides a later end marker", Start() + End().substr(1) + "later" + End(),
       Start(), End(), ""},
  };
  for (const Rule& c : cases) {
    EXPECT_EQ(TextBetween(ByteText(c.text), ByteText(c.start), ByteText(c.end)).View(), c.want)
        << c.what;
  }
}

}  // namespace
}  // namespace tolvane
