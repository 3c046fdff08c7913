#include "runtime/byte_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <string>

namespace tolvane {
namespace {

TEST(ByteText, EndsAtFirstNulAndAbsentIsEmpty) {
  EXPECT_EQ(ByteText(std::string_view("ab\0cd", 5)).View(), "ab");
  EXPECT_EQ(ByteText(static_cast<const char*>(nullptr)), ByteText());
  EXPECT_EQ(ByteText(""), ByteText());
  EXPECT_EQ(TextLength(""), 0);
}

struct MidCase {
  std::int32_t start;
  std::int32_t count;
  const char* want;
};

TEST(TextMid, EdgeRules) {
  const ByteText ten("0123456789");
  const MidCase cases[] = {
      {0, 3, ""},   {11, 1, ""},
      {1, 0, ""},   {1, -1, ""},
      {9, 5, "89"}, {1, 10, "0123456789"},
      {10, 1, "9"}, {3, 2, "23"},
      {-5, 2, ""},  {1, INT_MAX, "0123456789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextMid(ten, c.start, c.count).View(), c.want) << c.start << "," << c.count;
  }
  EXPECT_EQ(TextMid("", 1, 1), ByteText());
}

struct FindCase {
  const char* text;
  const char* needle;
  std::int32_t start;
  CaseRule rule;
  std::int32_t want;
};

TEST(TextFind, EdgeRules) {
  const FindCase cases[] = {
      {"xxABCxx", "abc", 1, CaseRule::kIgnoreCase, 3},
      {"xxABCxx", "abc", 1, CaseRule::kExact, -1},
      {"xxABCxx", "abc", 4, CaseRule::kIgnoreCase, -1},
      {"xxABCxx", "ABC", 3, CaseRule::kExact, 3},
      {"xxABCxx", "ABC", 0, CaseRule::kExact, 3},  // below 1 counts as 1
      {"xxABCxx", "ABC", -7, CaseRule::kExact, 3},
      {"xxABCxx", "x", 8, CaseRule::kExact, -1},  // beyond the last byte
      {"xxABCxx", "x", 7, CaseRule::kExact, 7},
      {"abab", "ab", 2, CaseRule::kExact, 3},    // position counts from the text's first byte
      {"abc", "abcd", 1, CaseRule::kExact, -1},  // fewer bytes left than the needle has
      {"abc", "", 1, CaseRule::kExact, -1},      // an empty needle is never found
      {"", "a", 1, CaseRule::kExact, -1},
      {"\xC4<b", "<b", 1, CaseRule::kExact, -1},  // the lead byte takes '<' with it
      {"a\xC4<b", "<b", 1, CaseRule::kExact, -1},
      {"\xC4\xC4<b", "<b", 1, CaseRule::kExact, 3},  // two lead bytes are one character
      {"\xC4<b", "<b", 2, CaseRule::kExact, 2},      // a start on a trail byte makes it a candidate
      {"ab\xC4", "\xC4", 1, CaseRule::kExact, 3},    // a lead byte at the end is still compared
      {"\xB0\xE1", "\xB0\xC1", 1, CaseRule::kIgnoreCase, -1},  // only ASCII letters fold
      {"[", "{", 1, CaseRule::kIgnoreCase, -1},                // ...not the bytes next to them
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextFind(c.text, c.needle, c.start, c.rule), c.want)
        << '"' << c.text << "\" / \"" << c.needle << "\" from " << c.start;
  }
}

TEST(TextFind, ALeadByteAtTheEndEndsTheSearch) {
  // The candidate after "\xC4" would be past the end; nothing after it is tried.
  EXPECT_EQ(TextFind("a\xC4", "x", 1, CaseRule::kExact), -1);
}

// The case rule is a name, never a number or a flag: TextFind(text, needle, 2) does not mean
// "ignore case" and does not compile.
template <typename T>
concept FindTakesAsCaseRule = requires(T rule) {
  TextFind(ByteText(), ByteText(), rule);
};
template <typename T>
concept ReplaceTakesAsCaseRule = requires(T rule) {
  TextReplace(ByteText(), ByteText(), ByteText(), 1, 1, rule);
};
static_assert(FindTakesAsCaseRule<CaseRule> && ReplaceTakesAsCaseRule<CaseRule>);
static_assert(!FindTakesAsCaseRule<int> && !FindTakesAsCaseRule<bool>);
static_assert(!ReplaceTakesAsCaseRule<int> && !ReplaceTakesAsCaseRule<bool>);

struct ReplaceCase {
  const char* text;
  const char* sub;
  const char* with;
  std::int32_t start;
  std::int32_t count;
  CaseRule rule;
  const char* want;
};

TEST(TextReplace, EdgeRules) {
  const ReplaceCase cases[] = {
      {"AB,CD,EF,", ",", "", 1, kAllOccurrences, CaseRule::kExact, "ABCDEF"},
      {",,,", ",", "", 1, kAllOccurrences, CaseRule::kExact, ""},
      {"a,b,c", ",", "", 3, kAllOccurrences, CaseRule::kExact, "a,bc"},  // bytes before start stay
      {"a,b,c", ",", "", 1, 1, CaseRule::kExact, "ab,c"},
      {"a,b,c", ",", "", 1, 0, CaseRule::kExact, "a,b,c"},
      {"a,b,c", ",", "", 6, kAllOccurrences, CaseRule::kExact, "a,b,c"},  // start beyond the end
      {"a,b,c", "", "x", 1, kAllOccurrences, CaseRule::kExact, "a,b,c"},
      {"", ",", "x", 1, kAllOccurrences, CaseRule::kExact, ""},
      {"aXa", "x", "-", 1, kAllOccurrences, CaseRule::kExact, "aXa"},
      {"aXa", "x", "-", 1, kAllOccurrences, CaseRule::kIgnoreCase, "a-a"},
      {"aaa", "aa", "b", 1, kAllOccurrences, CaseRule::kExact,
       "ba"},  // resumes after a replacement
      {"\xC4,,", ",", "", 1, kAllOccurrences, CaseRule::kExact,
       "\xC4,"},  // a trail byte is never a match
      {"ab", "b", "xyz", 1, kAllOccurrences, CaseRule::kExact, "axyz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextReplace(c.text, c.sub, c.with, c.start, c.count, c.rule).View(), c.want)
        << '"' << c.text << "\" " << c.sub << " -> " << c.with;
  }
}

TEST(TextUpper, KeepsDoubleByteCharactersWhole) {
  EXPECT_EQ(TextUpper("\xB0"
                      "aa")
                .View(),
            "\xB0"
            "aA");
  EXPECT_EQ(TextUpper("abz{`@").View(), "ABZ{`@");
  EXPECT_EQ(TextUpper("a\xB0").View(), "A\xB0");
  EXPECT_EQ(TextUpper(""), ByteText());
}

TEST(Conversions, EdgeRules) {
  EXPECT_EQ(CharCode(""), 0);
  EXPECT_EQ(CharCode("A"), 65);
  EXPECT_EQ(CharCode("\xFF"), -1);
  EXPECT_EQ(CharCode("\x80"), -128);
  EXPECT_EQ(ToByte(-2), 0xFE);
  EXPECT_EQ(ToByte(256 + 7), 7);
  EXPECT_EQ(ToByte(INT_MIN), 0);
  EXPECT_EQ(ToText(-1).View(), "-1");
  EXPECT_EQ(ToText(0).View(), "0");
  EXPECT_EQ(ToText(INT_MIN).View(), "-2147483648");
  EXPECT_EQ(BytesToText(ByteBuffer(std::string_view("ab\0cd", 5))).View(), "ab");
  EXPECT_EQ(BytesToText(ByteBuffer("abc")).View(), "abc");
  EXPECT_EQ(BytesToText(ByteBuffer()), ByteText());
  EXPECT_EQ(TextConcat("a", "", "bc", ByteText()).View(), "abc");
}

TEST(TruncateToInt32, TowardZeroAndIndefiniteOutOfRange) {
  EXPECT_EQ(TruncateToInt32(2.9), 2);
  EXPECT_EQ(TruncateToInt32(-2.9), -2);
  EXPECT_EQ(TruncateToInt32(2147483647.0), INT_MAX);
  EXPECT_EQ(TruncateToInt32(2147483648.0), INT_MIN);
  EXPECT_EQ(TruncateToInt32(-2147483649.0), INT_MIN);
  EXPECT_EQ(TruncateToInt32(std::numeric_limits<double>::quiet_NaN()), INT_MIN);
}

}  // namespace
}  // namespace tolvane
