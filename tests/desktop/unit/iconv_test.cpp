// tolvane::Iconv, the one iconv wrapper of the POSIX programs: strict conversion all or
// nothing, appending without disturbing what came before, lenient conversion with stand-ins,
// and a stateful encoding that needs its shift sequences flushed and reset between texts.
#include "convert_iconv.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

TEST(Iconv, StrictIsAllOrNothing) {
  struct Case {
    const char* what;
    std::string gb;
    std::optional<std::string> utf8;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "abc", "abc"},
      {"two-byte", "\xBB\xF1\xC8\xA1", "获取"},
      {"four-byte", "\x94\x39\xFC\x36", "\xF0\x9F\x98\x80"},
      {"invalid byte", "a\xFF", std::nullopt},
      {"cut off at the end", "a\xBB", std::nullopt},
  };
  Iconv toUtf8("UTF-8", "GB18030");
  ASSERT_TRUE(toUtf8.Valid());
  for (const Case& c : cases) {
    EXPECT_EQ(toUtf8.Strict(c.gb), c.utf8) << c.what;
    std::string out = "kept:";
    EXPECT_EQ(toUtf8.AppendStrict(c.gb, out), c.utf8.has_value()) << c.what;
    EXPECT_EQ(out, "kept:" + c.utf8.value_or("")) << c.what;
  }
  EXPECT_EQ(ConvertStrict("UTF-8", "NO-SUCH-CHARSET", "x"), std::nullopt);
  EXPECT_FALSE(Iconv("UTF-8", "NO-SUCH-CHARSET").Valid());
}

TEST(Iconv, LenientHandsEachBadByteToTheCallback) {
  Iconv toUtf8("UTF-8", "GB18030");
  const auto mark = [](unsigned char byte, std::string& out) {
    out += "<" + std::to_string(byte) + ">";
  };
  EXPECT_EQ(toUtf8.Lenient("a\xFF\xBB\xF1z\x81", mark), "a<255>获z<129>");
  std::string big(100000, 'x');
  EXPECT_EQ(toUtf8.Lenient(big, mark), big);  // longer than one output chunk
}

TEST(Iconv, AStatefulEncodingStartsEveryTextAfresh) {
  // ISO-2022-JP shifts into JIS X 0208 for the kanji and must shift back at the end; a text
  // that fails half-way must not leave the next one in the shifted state.
  Iconv toJis("ISO-2022-JP", "UTF-8");
  ASSERT_TRUE(toJis.Valid());
  const std::string kanji = "\x1B$B4A\x1B(B";  // 漢, shifted in and out
  EXPECT_EQ(toJis.Strict("漢"), kanji);
  std::string out;
  EXPECT_FALSE(toJis.AppendStrict("漢\xFF", out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(toJis.Strict("a"), "a");
  EXPECT_EQ(toJis.Strict("漢"), kanji);
}

}  // namespace
}  // namespace tolvane
