// The charset rules of fetched pages: detection by byte order mark, header and meta, and the
// decoding to UTF-8 over the project's iconv wrapper.
#include <gtest/gtest.h>

#include <string>

#include "extract/charset.h"
#include "url/url.h"

namespace tolvane::resolver {
namespace {

TEST(Charset, DetectsByBomHeaderAndMeta) {
  const struct {
    const char* what;
    const char* contentType;
    std::string body;
    const char* want;
  } rows[] = {
      {"nothing", "text/html", "<p>x", "UTF-8"},
      {"header", "text/html; charset=GBK", "<p>x", "GB18030"},
      {"quoted header", "text/html; Charset=\"Shift_JIS\"", "<p>x", "CP932"},
      {"meta charset", "text/html", "<html><head><meta charset='big5'>", "BIG5-HKSCS"},
      {"http-equiv", "text/html",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">",
       "WINDOWS-1251"},
      {"header wins over meta", "text/html;charset=utf-8", "<meta charset=gb2312>", "UTF-8"},
      {"BOM wins over header", "text/html; charset=gbk", "\xEF\xBB\xBF<p>", "UTF-8"},
      {"UTF-16 BOM", "text/html", "\xFF\xFE<\0p\0", "UTF-16LE"},
      {"meta beyond 1024 bytes", "text/html", std::string(1100, ' ') + "<meta charset=gbk>",
       "UTF-8"},
      {"unknown label passed over", "text/html; charset=x-klingon", "<meta charset=latin1>",
       "WINDOWS-1252"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(DetectEncoding(row.contentType, row.body), row.want) << row.what;
  }
}

TEST(Charset, DecodesToUtf8WithReplacement) {
  EXPECT_EQ(DecodeToUtf8("\xC4\xE3\xBA\xC3", "GB18030"), "\xE4\xBD\xA0\xE5\xA5\xBD");  // 你好
  EXPECT_EQ(DecodeToUtf8("\xA7\x41", "BIG5-HKSCS"), "\xE4\xBD\xA0");                   // 你
  EXPECT_EQ(DecodeToUtf8("\x93\xFA\x96\x7B", "CP932"), "\xE6\x97\xA5\xE6\x9C\xAC");    // 日本
  EXPECT_EQ(DecodeToUtf8("caf\xE9 \x80", "WINDOWS-1252"), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(DecodeToUtf8("\xEF\xBB\xBFok", "UTF-8"), "ok");
  // An invalid byte becomes U+FFFD and the rest still converts; a cut-off tail too.
  EXPECT_EQ(DecodeToUtf8("a\x80"
                         "b\xC4",
                         "GB18030"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(DecodeToUtf8("", "GB18030"), "");
  // Invalid UTF-8 (a stray continuation byte, an overlong form, a surrogate, a cut-off tail)
  // comes out valid, as do unknown encodings.
  // Leads F5 to F7 start no UTF-8 sequence at all (glibc's iconv let them through once).
  for (const std::string bad : {"a\x80z", "\xC0\xAF", "\xED\xA0\x80", "ok\xE4\xBD",
                                "\xF6\x8B\x93\x8E", "\xF4\x90\x80\x80"}) {
    EXPECT_TRUE(IsUtf8(DecodeToUtf8(bad, "UTF-8"))) << bad;
    EXPECT_TRUE(IsUtf8(DecodeToUtf8(bad, "X-NO-SUCH-ENCODING"))) << bad;
  }
  EXPECT_EQ(DecodeToUtf8("a\x80z", "UTF-8"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(DecodeToUtf8("\xF6\x8B"
                         "z",
                         "UTF-8"),
            "\xEF\xBF\xBD\xEF\xBF\xBDz");
}

// Every encoding's invalid and cut-off bytes: one U+FFFD each, the rest converted, the stateful
// ISO-2022-JP too.
TEST(Charset, InvalidBytesBecomeReplacementCharacters) {
  constexpr char kFffd[] = "\xEF\xBF\xBD";
  const struct {
    const char* encoding;
    std::string bytes;
    std::string want;
  } rows[] = {
      {"GB18030", "\xC4\xE3", "\xE4\xBD\xA0"},
      {"GB18030", "\xC4\xE3\xC4", "\xE4\xBD\xA0" + std::string(kFffd)},
      {"GB18030", "\xFFx", std::string(kFffd) + "x"},
      {"CP932", "\x93\xFA\x82", "\xE6\x97\xA5" + std::string(kFffd)},
      {"BIG5-HKSCS", "a\xA7", "a" + std::string(kFffd)},
      {"ISO-2022-JP", "\x1B$B$3$s\x1B(Bx", "\xE3\x81\x93\xE3\x82\x93x"},
      {"UTF-16LE", std::string("a\0b", 3), "a" + std::string(kFffd)},
      {"UTF-16BE", std::string("\0a\xD8", 3), "a" + std::string(kFffd)},
      {"WINDOWS-1251", "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"KOI8-R", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.encoding);
    const std::string got = DecodeToUtf8(row.bytes, row.encoding);
    EXPECT_EQ(got, row.want);
    EXPECT_TRUE(IsUtf8(got));
  }
}

}  // namespace
}  // namespace tolvane::resolver
