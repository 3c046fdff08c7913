// The SSRF guard's address classes, and the charset rules of fetched pages.
#include <gtest/gtest.h>

#include "extract/charset.h"
#include "fetch/ssrf_guard.h"
#include "url/url.h"

namespace tolvane::resolver {
namespace {

TEST(SsrfGuard, RefusesEveryNonPublicClass) {
  const struct {
    const char* address;
    bool isPublic;
  } rows[] = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"2606:4700::1111", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"192.0.0.8", false},
      {"::", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::127.0.0.1", false},
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::8.8.8.8", true},
      {"2002:7f00:1::", false},
      {"2002:0808:0808::", true},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"2001::1", false},
      {"100::1", false},
      {"3fff::1", false},
      {"not an address", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsPublicAddressText(row.address), row.isPublic) << row.address;
  }
}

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
  EXPECT_EQ(DecodeToUtf8("\xF6\x8B" "z", "UTF-8"), "\xEF\xBF\xBD\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace tolvane::resolver
