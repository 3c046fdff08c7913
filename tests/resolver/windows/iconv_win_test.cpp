// tolvane::Iconv on Windows (convert_win32.cpp): every name the page decoder can ask for converts
// both ways, strict conversion fails whole on every kind of bad input, lenient conversion hands
// exactly the bytes iconv would to the callback and goes on after each, GB18030 comes from the
// shared tables over all of Unicode, and long texts keep characters whole across the runs the
// backend converts by.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "convert_iconv.h"

namespace tolvane {
namespace {

const Iconv::OnInvalid kMark = [](unsigned char byte, std::string& out) {
  out += "<" + std::to_string(byte) + ">";
};

std::string Utf8(char32_t cp) {
  const auto c = static_cast<std::uint32_t>(cp);
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// "ok" in `charset`.
std::string Ok(const std::string& charset) {
  if (charset == "UTF-16LE") {
    return {"o\0k\0", 4};
  }
  return charset == "UTF-16BE" ? std::string("\0o\0k", 4) : std::string("ok");
}

TEST(IconvWin, EveryMappedNameRoundTrips) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string bytes;
  };
  const Case cases[] = {
      {"UTF-8", "h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"GB18030", "你好", std::string("\xC4\xE3\xBA\xC3", 4)},
      {"GBK", "你好", std::string("\xC4\xE3\xBA\xC3", 4)},
      {"GB2312", "你好", std::string("\xC4\xE3\xBA\xC3", 4)},
      {"BIG5-HKSCS", "你", std::string("\xA7\x41", 2)},
      {"BIG5", "你", std::string("\xA7\x41", 2)},
      {"CP932", "日本", std::string("\x93\xFA\x96\x7B", 4)},
      {"EUC-JP", "日本", std::string("\xC6\xFC\xCB\xDC", 4)},
      {"ISO-2022-JP", "こんx", std::string("\x1B\x24\x42\x24\x33\x24\x73\x1B\x28\x42\x78", 11)},
      {"CP949", "한국", std::string("\xC7\xD1\xB1\xB9", 4)},
      {"EUC-KR", "한국", std::string("\xC7\xD1\xB1\xB9", 4)},
      {"WINDOWS-1250", "Łódź", std::string("\xA3\xF3\x64\x9F", 4)},
      {"WINDOWS-1251", "При", std::string("\xCF\xF0\xE8", 3)},
      {"WINDOWS-1252", "café €", std::string("\x63\x61\x66\xE9\x20\x80", 6)},
      {"WINDOWS-1253", "αβ", std::string("\xE1\xE2", 2)},
      {"WINDOWS-1254", "ğş", std::string("\xF0\xFE", 2)},
      {"WINDOWS-1255", "שלום", std::string("\xF9\xEC\xE5\xED", 4)},
      {"WINDOWS-1256", "سلام", std::string("\xD3\xE1\xC7\xE3", 4)},
      {"WINDOWS-1257", "ąč", std::string("\xE0\xE8", 2)},
      {"WINDOWS-1258", "đư", std::string("\xF0\xFD", 2)},
      {"ISO-8859-1", "é", std::string("\xE9", 1)},
      {"ISO-8859-2", "Łó", std::string("\xA3\xF3", 2)},
      {"ISO-8859-5", "При", std::string("\xBF\xE0\xD8", 3)},
      {"ISO-8859-7", "αβ", std::string("\xE1\xE2", 2)},
      {"ISO-8859-9", "ğş", std::string("\xF0\xFE", 2)},
      {"ISO-8859-15", "€", std::string("\xA4", 1)},
      {"KOI8-R", "При", std::string("\xF0\xD2\xC9", 3)},
      {"KOI8-U", "ї", std::string("\xA7", 1)},
      {"CP866", "При", std::string("\x8F\xE0\xA8", 3)},
      {"MACINTOSH", "é", std::string("\x8E", 1)},
      {"X-MAC-CYRILLIC", "П", std::string("\x8F", 1)},
      {"WINDOWS-874", "ก", std::string("\xA1", 1)},
      {"UTF-16LE", "a€😀", std::string("\x61\x00\xAC\x20\x3D\xD8\x00\xDE", 8)},
      {"UTF-16BE", "a€😀", std::string("\x00\x61\x20\xAC\xD8\x3D\xDE\x00", 8)},
      {"windows-1251", "При", std::string("\xCF\xF0\xE8", 3)},  // names in any case
  };
  for (const Case& c : cases) {
    Iconv decode("UTF-8", c.name);
    Iconv encode(c.name, "UTF-8");
    ASSERT_TRUE(decode.Valid()) << c.name;
    ASSERT_TRUE(encode.Valid()) << c.name;
    EXPECT_EQ(decode.Strict(c.bytes), c.utf8) << c.name;
    EXPECT_EQ(encode.Strict(c.utf8), c.bytes) << c.name;
    EXPECT_EQ(decode.Lenient(c.bytes, kMark), c.utf8) << c.name;
    EXPECT_EQ(ConvertStrict("UTF-8", c.name, c.bytes), c.utf8) << c.name;
    EXPECT_EQ(decode.Strict(""), "") << c.name;
  }
}

TEST(IconvWin, UnknownNamesGiveAnInvalidConverter) {
  for (const char* name : {"NO-SUCH-CHARSET", "", "UTF-8 ", "UTF-7", "ISO-8859-99"}) {
    EXPECT_FALSE(Iconv("UTF-8", name).Valid()) << name;
    EXPECT_FALSE(Iconv(name, "UTF-8").Valid()) << name;
    EXPECT_EQ(ConvertStrict("UTF-8", name, "x"), std::nullopt) << name;
    Iconv invalid("UTF-8", name);
    std::string out = "kept";
    EXPECT_FALSE(invalid.AppendStrict("x", out)) << name;
    EXPECT_EQ(out, "kept") << name;
    EXPECT_EQ(invalid.Lenient("a\xFF", kMark), "<97><255>") << name;
  }
}

TEST(IconvWin, StrictFailsWholeOnBadInput) {
  struct Case {
    const char* to;
    const char* from;
    std::string bytes;
  };
  const Case cases[] = {
      {"UTF-8", "GB18030", "a\xFF"},
      {"UTF-8", "GB18030", "a\xBB"},             // cut off after the lead
      {"UTF-8", "GB18030", "\x81\x30\x81"},      // four-byte code cut off
      {"UTF-8", "GB18030", "\xE3\x32\x9A\x36"},  // past U+10FFFF
      {"UTF-8", "GB18030", "\x84\x31\xA5\x30"},  // between the two four-byte ranges
      {"UTF-8", "CP932", "\x93"},
      {"UTF-8", "CP932", "\x81\x20"},
      {"UTF-8", "BIG5-HKSCS", "a\xA7"},
      {"UTF-8", "EUC-JP", "\xC6"},
      {"UTF-8", "EUC-JP", "\x8F\xB0\xA1"},  // JIS X 0212, which code page 20932 lacks
      {"UTF-8", "CP949", "\xC7"},
      {"UTF-8", "ISO-8859-7", "\xAE"},         // unassigned
      {"UTF-8", "UTF-8", "\xC0\xAF"},          // overlong
      {"UTF-8", "UTF-8", "\xED\xA0\x80"},      // surrogate
      {"UTF-8", "UTF-8", "\xF4\x90\x80\x80"},  // past U+10FFFF
      {"UTF-8", "UTF-8", "ok\xE4\xBD"},        // cut off
      {"UTF-8", "UTF-16LE", std::string("a\0b", 3)},
      {"UTF-8", "UTF-16LE", std::string("\x00\xDC", 2)},          // lone low surrogate
      {"UTF-8", "UTF-16BE", std::string("\xD8\x3D\x00\x61", 4)},  // lone high surrogate
      {"UTF-8", "ISO-2022-JP", "\x1B$B\x7F\x21"},
      {"UTF-8", "ISO-2022-JP", "\x1B$A"},   // an escape it does not know
      {"UTF-8", "ISO-2022-JP", "\x1B$B$"},  // cut off in the two-byte set
      {"UTF-8", "ISO-2022-JP", "\xA4"},
      {"UTF-8", "ISO-2022-JP", "\x1B$B\x2D\x21"},  // row 13: code page 932's, not JIS X 0208's
      {"WINDOWS-1252", "UTF-8", "中"},
      {"WINDOWS-1252", "UTF-8", "∞"},  // no look-alike stands in
      {"ISO-8859-1", "UTF-8", "Ā"},
      {"KOI8-R", "UTF-8", "é"},
      {"CP932", "UTF-8", "한"},
      {"ISO-2022-JP", "UTF-8", "ｱ"},  // half-width katakana has no place
      {"ISO-2022-JP", "UTF-8", "\x1B(B"},
      {"ISO-2022-JP", "UTF-8", "①"},  // code page 932 has it in row 13
      {"GB18030", "UTF-8", "\xFF"},
      {"GB18030", "UTF-8", "\xED\xA0\x80"},
      {"UTF-16LE", "UTF-8", "a\xC3"},
  };
  for (const Case& c : cases) {
    Iconv converter(c.to, c.from);
    ASSERT_TRUE(converter.Valid()) << c.to << " <- " << c.from;
    EXPECT_EQ(converter.Strict(c.bytes), std::nullopt) << c.to << " <- " << c.from;
    std::string out = "kept";
    EXPECT_FALSE(converter.AppendStrict(c.bytes, out)) << c.to << " <- " << c.from;
    EXPECT_EQ(out, "kept") << c.to << " <- " << c.from;
    // A failure leaves no state behind.
    EXPECT_EQ(converter.Strict(Ok(c.from)), Ok(c.to)) << c.to << " <- " << c.from;
  }
}

TEST(IconvWin, LenientMarksEachBadByteAndGoesOn) {
  struct Case {
    const char* to;
    const char* from;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"UTF-8", "GB18030", "a\xFF\xBB\xF1z\x81", "a<255>获z<129>"},
      {"UTF-8", "GB18030", "\x81\x30\x81", "<129>0<129>"},
      {"UTF-8", "GB18030", "\x81\x30", "<129>0"},
      {"UTF-8", "GB18030", "\x81\x30\x81\x30\x81", "\xC2\x80<129>"},
      {"UTF-8", "CP932", "\x93\xFA\x82", "日<130>"},
      {"UTF-8", "CP932", "\x81\x20x", "<129> x"},
      {"UTF-8", "BIG5-HKSCS", "a\xA7", "a<167>"},
      {"UTF-8", "EUC-JP", "\xC6\xFC\xC6", "日<198>"},
      // A JIS X 0212 code is three bad bytes, not U+008F and a wrong JIS X 0208 character.
      {"UTF-8", "EUC-JP", "\x8F\xB0\xA1x\xC6\xFC", "<143><176><161>x日"},
      {"UTF-8", "EUC-JP", "\x8F\xB0", "<143><176>"},
      {"UTF-8", "CP949", "\xFF\xC7\xD1", "<255>한"},
      {"UTF-8", "ISO-8859-7",
       "a\xAE"
       "b",
       "a<174>b"},
      {"UTF-8", "UTF-8", "a\x80z", "a<128>z"},
      {"UTF-8", "UTF-8", "\xE4\xBD", "<228><189>"},
      {"UTF-8", "UTF-8", "\xF0\x9F\x98", "<240><159><152>"},
      {"UTF-8", "UTF-8", "\xED\xA0\x80!", "<237><160><128>!"},
      {"UTF-8", "UTF-16LE", std::string("a\0b", 3), "a<98>"},
      {"UTF-8", "UTF-16LE", std::string("a\0\x3D\xD8", 4), "a<61><216>"},
      {"UTF-8", "UTF-16BE", std::string("\0a\xD8", 3), "a<216>"},
      // After a bad byte reading goes on in ASCII, as iconv does once reset.
      {"UTF-8", "ISO-2022-JP", "\x1B$B$3\xFF$s", "こ<255>$s"},
      {"UTF-8", "ISO-2022-JP", "\x1B$B$", "<36>"},
      {"UTF-8", "ISO-2022-JP", "\x1B(J\x5C~", "\xC2\xA5\xE2\x80\xBE"},
      {"WINDOWS-1252", "UTF-8", "a中b", "a<228><184><173>b"},
      {"ISO-2022-JP", "UTF-8", "漢a", "\x1B$B4A\x1B(Ba"},
  };
  for (const Case& c : cases) {
    Iconv converter(c.to, c.from);
    ASSERT_TRUE(converter.Valid()) << c.to << " <- " << c.from;
    EXPECT_EQ(converter.Lenient(c.bytes, kMark), c.want) << c.to << " <- " << c.from;
    // The next text starts afresh.
    EXPECT_EQ(converter.Lenient(Ok(c.from), kMark), Ok(c.to)) << c.to << " <- " << c.from;
  }
}

TEST(IconvWin, Gb18030FourByteCodes) {
  struct Case {
    std::string bytes;
    std::string utf8;
  };
  const Case cases[] = {
      {"\x81\x30\x81\x30", "\xC2\x80"},          // U+0080, the first
      {"\x81\x30\x84\x36", "\xC2\xA5"},          // U+00A5
      {"\x81\x37\xAC\x38", "\xE2\x99\xAA"},      // U+266A
      {"\x84\x31\xA4\x39", "\xEF\xBF\xBF"},      // U+FFFF, the last of the plane
      {"\x90\x30\x81\x30", "\xF0\x90\x80\x80"},  // U+10000, by arithmetic
      {"\x94\x39\xFC\x36", "\xF0\x9F\x98\x80"},  // U+1F600
      {"\xE3\x32\x9A\x35", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
  };
  Iconv decode("UTF-8", "GB18030");
  Iconv encode("GB18030", "UTF-8");
  for (const Case& c : cases) {
    EXPECT_EQ(decode.Strict(c.bytes), c.utf8);
    EXPECT_EQ(encode.Strict(c.utf8), c.bytes);
  }
}

TEST(IconvWin, Gb18030CoversAllOfUnicode) {
  std::string all;
  for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) {
      all += Utf8(cp);
    }
  }
  const std::optional<std::string> gb = ConvertStrict("GB18030", "UTF-8", all);
  ASSERT_TRUE(gb.has_value());
  EXPECT_EQ(ConvertStrict("UTF-8", "GB18030", *gb), all);
}

TEST(IconvWin, CharactersStayWholeAcrossRuns) {
  // Long texts go by runs of some thousand bytes; a character on a run's end is still one.
  struct Case {
    const char* name;
    std::string unit;  // the character, in the named charset
    std::string utf8;
  };
  const Case cases[] = {
      {"CP932", "\x93\xFA", "日"},
      {"GB18030", "\x94\x39\xFC\x36", "\xF0\x9F\x98\x80"},
      {"GB18030", "\xC4\xE3", "你"},
      {"UTF-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"UTF-16LE", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
      {"ISO-2022-JP", "\x1B$B$3\x1B(B", "こ"},
  };
  for (const Case& c : cases) {
    const std::string pad = std::string(c.name) == "UTF-16LE" ? std::string("a\0", 2) : "a";
    for (std::size_t before = 8180; before < 8200; ++before) {
      std::string text;
      std::string want;
      for (std::size_t i = 0; i < 5; ++i) {
        for (std::size_t n = 0; n < before; ++n) {
          text += pad;
        }
        text += c.unit;
        want += std::string(before, 'a') + c.utf8;
      }
      Iconv decode("UTF-8", c.name);
      EXPECT_EQ(decode.Strict(text), want) << c.name << " " << before;
      EXPECT_EQ(decode.Lenient(text, kMark), want) << c.name << " " << before;
      EXPECT_EQ(decode.Lenient(text + "\xFF", kMark), want + "<255>") << c.name << " " << before;
    }
  }
}

TEST(IconvWin, AHostileLargePageConvertsInFull) {
  // 8 MiB where every few bytes is bad: each run fails whole and is taken one character at a
  // time, which must stay linear in the size.
  struct Case {
    const char* name;
    std::string piece;
    std::string want;
  };
  const Case cases[] = {
      // clang-format off
      {"CP932", "\x93\xFA\x81 ", "日? "},
      {"EUC-JP", "\xC6\xFC\x8F\xB0\xA1", "日???"},
      {"GB18030", "\xC4\xE3\x81\x30\xFF", "你?0?"},
      {"UTF-8", "\xE4\xBD\xA0\xE4\xBD", "你??"},
      {"WINDOWS-1252", "caf\xE9", "caf\xC3\xA9"},
      {"BIG5-HKSCS", "\xA7\x41\xFF", "你?"},
      // clang-format on
  };
  const auto question = [](unsigned char /*byte*/, std::string& out) { out += '?'; };
  for (const Case& c : cases) {
    std::string text;
    std::string want;
    while (text.size() < (8U << 20)) {
      text += c.piece;
      want += c.want;
    }
    Iconv decode("UTF-8", c.name);
    const std::string got = decode.Lenient(text, question);
    EXPECT_EQ(got.size(), want.size()) << c.name;
    EXPECT_TRUE(got == want) << c.name;
  }
}

}  // namespace
}  // namespace tolvane
