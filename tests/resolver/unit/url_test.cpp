// Addresses serialized as browsers write them, and the address rule of /resolve.
#include "url/url.h"

#include <gtest/gtest.h>

#include <variant>

#include "http/request_address.h"
#include "http/statuses.h"

namespace tolvane::resolver {
namespace {

TEST(ParseUrl, SerializesAsBrowsersDo) {
  const struct {
    const char* in;
    const char* want;  // nullptr: no http(s) address
  } rows[] = {
      {"http://example.com", "http://example.com/"},
      {"HTTP://Example.COM:80/a/../b/./c", "http://example.com/b/c"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"https://example.com:8443/x", "https://example.com:8443/x"},
      {"  http://example.com/a b\t\n?q=a b&c='d'#f g  ",
       "http://example.com/a%20b?q=a%20b&c=%27d%27#f%20g"},
      {"http://example.com/\"<>`{}?\"<>#\"<>`",
       "http://example.com/%22%3C%3E%60%7B%7D?%22%3C%3E#%22%3C%3E%60"},
      {"http://example.com/%7e/%41", "http://example.com/%7e/%41"},
      {"https://例子.测试/视频?q=值#片",
       "https://xn--fsqu00a.xn--0zwm56d/%E8%A7%86%E9%A2%91?q=%E5%80%BC#%E7%89%87"},
      {"http://B\xC3\xBC"
       "cher.example/",
       "http://xn--bcher-kva.example/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.01/", "http://127.0.0.1/"},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]:8080/", "http://[2001:db8::1:0:0:1]:8080/"},
      {"http://us er:p;w@example.com/", "http://us%20er:p%3Bw@example.com/"},
      {"http:\\\\example.com\\a\\b?x\\y", "http://example.com/a/b?x\\y"},
      {"http:example.com/x", "http://example.com/x"},
      {"http://example.com/a/%2e%2E/b/%2e/c", "http://example.com/b/c"},
      {"http://example.com/a^b|c`d", "http://example.com/a%5Eb%7Cc%60d"},
      {"ftp://example.com/", nullptr},
      {"javascript:alert(1)", nullptr},
      {"example.com/page", nullptr},
      {"", nullptr},
      {"http://", nullptr},
      {"http://exa mple.com/", nullptr},
      {"http://example.com:99999/", nullptr},
      {"http://256.0.0.1.2/", nullptr},
      {"http://\xFF\xFE/", nullptr},
      // IDNA maps U+247B to "(8)": no host name, and none that could be fetched.
      {"http://a\xE2\x91\xBB"
       "b/",
       nullptr},
      {"http://a!b.example/", nullptr},
      // IDNA maps U+034F and U+00AD to nothing: a host of only those is none, within one it goes.
      {"http://\xCD\x8F/", nullptr},
      {"http://%C2%AD%CD%8F/x", nullptr},
      {"http://a\xCD\x8F"
       "b.example/",
       "http://ab.example/"},
      // A host's escapes are decoded once.
      {"http://a%41/", "http://aa/"},
      {"http://a%2541/", nullptr},
      // Userinfo ends at the last "@"; empty userinfo and empty or default ports are dropped.
      {"http://a@b@example.com/", "http://a%40b@example.com/"},
      {"http://:@example.com:/", "http://example.com/"},
      {"http://example.com:0080/", "http://example.com/"},
      {"http://example.com:0/", "http://example.com:0/"},
      {"http://example.com:65536/", nullptr},
      {"http://example.com:+1/", nullptr},
      {"http://example.com:1:2/", nullptr},
      // An empty query stays, an empty fragment goes.
      {"http://example.com/?", "http://example.com/?"},
      {"http://example.com/#", "http://example.com/"},
      // Dot segments, literal and escaped, in one pass; dotted names are no dot segments.
      {"http://example.com/a/b/%2e%2e/../c", "http://example.com/c"},
      {"http://example.com/a/./b/.", "http://example.com/a/b/"},
      {"http://example.com/../a//../b/..", "http://example.com/a/"},
      {"http://example.com/.a/..b/.../c.", "http://example.com/.a/..b/.../c."},
      // IPv6: the longest zero run compressed (the first of equals), one zero never.
      {"http://[::]/", "http://[::]/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:3:0:0:4]/", "http://[1::2:3:0:0:4]/"},
      {"http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[::1:2:3:4:5:6:7]/", "http://[0:1:2:3:4:5:6:7]/"},
      {"http://[0001:00:0::abcd]/", "http://[1::abcd]/"},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:102:304]/"},
      {"http://[::1]x/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[]/", nullptr},
      {"http://[:1]/", nullptr},
      {"http://[1:]/", nullptr},
      {"http://[1::2::3]/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[1:2:3:4:5:6:7:8::]/", nullptr},
      {"http://[12345::]/", nullptr},
      {"http://[::g]/", nullptr},
      {"http://[::1.2.3.04]/", nullptr},
      {"http://[::1.2.3.256]/", nullptr},
      {"http://[::1.2.3]/", nullptr},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr},
      {"http://[fe80::1%25eth0]/", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    const auto url = ParseUrl(row.in);
    if (row.want == nullptr) {
      EXPECT_FALSE(url) << url->href;
    } else {
      ASSERT_TRUE(url);
      EXPECT_EQ(url->href, row.want);
    }
  }
}

TEST(ResolveUrl, RelativeReferences) {
  const auto base = ParseUrl("https://example.com/dir/page.html?q=1#top");
  ASSERT_TRUE(base);
  const struct {
    const char* ref;
    const char* want;
  } rows[] = {
      {"v.mp4", "https://example.com/dir/v.mp4"},
      {"../v.mp4", "https://example.com/v.mp4"},
      {"/a/b c.mp4", "https://example.com/a/b%20c.mp4"},
      {"//cdn.example/v.mp4", "https://cdn.example/v.mp4"},
      {"?x=2", "https://example.com/dir/page.html?x=2"},
      {"#t=5", "https://example.com/dir/page.html?q=1#t=5"},
      {"http://other.example/ü", "http://other.example/%C3%BC"},
      {"a<b>/{c}|d^e`f.mp4?g={h}<i>|`#j{k}<l>`",
       "https://example.com/dir/a%3Cb%3E/%7Bc%7D%7Cd%5Ee%60f.mp4?g={h}%3Ci%3E|`#j{k}%3Cl%3E%60"},
      {"v.mp4?a&amp;b", "https://example.com/dir/v.mp4?a&amp;b"},
      {"data:video/mp4;base64,AAAA", nullptr},
      {"blob:https://example.com/1", nullptr},
      {"mailto:a@b", nullptr},
      {"   ", nullptr},
      {".//v.mp4", "https://example.com/dir//v.mp4"},
      {"./?x", "https://example.com/dir/?x"},
      {".", "https://example.com/dir/"},
      {"../../../v.mp4", "https://example.com/v.mp4"},
      {"?", "https://example.com/dir/page.html?"},
      {"1a:b", "https://example.com/dir/1a:b"},
      {"///cdn.example/v.mp4", "https://cdn.example/v.mp4"},
      {"\\\\cdn.example\\v.mp4", "https://cdn.example/v.mp4"},
      {"//u@cdn.example:8443/v", "https://u@cdn.example:8443/v"},
      {"//", nullptr},
      {"//cdn.example:x/", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ref);
    const auto url = ResolveUrl(*base, row.ref);
    if (row.want == nullptr) {
      EXPECT_FALSE(url) << url->href;
    } else {
      ASSERT_TRUE(url);
      EXPECT_EQ(url->href, row.want);
    }
  }
}

TEST(ResolveUrl, KeepsWhatTheBaseHas) {
  const struct {
    const char* base;
    const char* ref;
    const char* want;
  } rows[] = {
      {"http://u:p@h.example:8080/a/b?q", "/x", "http://u:p@h.example:8080/x"},
      {"http://u:p@h.example:8080/a/b?q", "c?d", "http://u:p@h.example:8080/a/c?d"},
      {"http://u:p@h.example:8080/a/b?q", "//o.example/x", "http://o.example/x"},
      {"http://[::1]:8080/a/", "b", "http://[::1]:8080/a/b"},
      {"http://h.example", "b", "http://h.example/b"},
      {"http://h.example//a/b", "c", "http://h.example//a/c"},
      {"http://h.example/a/b#r/x", "c", "http://h.example/a/c"},
      {"http://h.example/a/b?x/y", "c", "http://h.example/a/c"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.base) + " + " + row.ref);
    const auto base = ParseUrl(row.base);
    ASSERT_TRUE(base);
    const auto url = ResolveUrl(*base, row.ref);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href, row.want);
  }
}

TEST(RequestAddress, TakesTheRestOfTheRawQuery) {
  const struct {
    std::string target;
    const char* want;  // the serialized address, or nullptr for an error
    int status = 0;
  } rows[] = {
      {"/resolve?url=https://example.com/watch?v=1&list=2", "https://example.com/watch?v=1&list=2"},
      {"/resolve?url=https://example.com/a?b=c=d#frag", "https://example.com/a?b=c=d#frag"},
      {"/resolve?x=1&url=http://example.com/", "http://example.com/"},
      {"/resolve?xurl=http://wrong.example/&url=http://right.example/", "http://right.example/"},
      {"/resolve?url=https%3A%2F%2Fexample.com%2Fw%3Fv%3D1%26t%3D2",
       "https://example.com/w?v=1&t=2"},
      {"/resolve?url=HTTP%3a%2F%2Fexample.com%2F", "http://example.com/"},
      {"/resolve?url=%20%20https://example.com/x%20", "https://example.com/x"},
      {"/resolve?url=  http://example.com/  ", "http://example.com/"},
      {"/resolve?url=http://example.com/%E4%BD%A0", "http://example.com/%E4%BD%A0"},
      {"/resolve?url=http://example.com/\xE4\xBD\xA0", "http://example.com/%E4%BD%A0"},
      // GB18030 bytes of the same character, as the program's byte text holds it.
      {"/resolve?url=http://example.com/\xC4\xE3", "http://example.com/%E4%BD%A0"},
      {"/resolve", nullptr, 400},
      {"/resolve?url=", nullptr, 400},
      {"/resolve?u=http://example.com/", nullptr, 400},
      {"/resolve?url=ftp://example.com/", nullptr, 400},
      {"/resolve?url=not an address", nullptr, 400},
      {"/resolve?url=http://example.com/\xFF\xFF\xFF", nullptr, 400},
      {"/resolve?url=http://example.com/" + std::string(4096, 'a'), nullptr, 414},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target.substr(0, 80));
    const auto result = RequestAddress(row.target);
    if (row.want == nullptr) {
      ASSERT_TRUE(std::holds_alternative<AddressError>(result));
      EXPECT_EQ(StatusOf(std::get<AddressError>(result).error), row.status);
    } else {
      ASSERT_TRUE(std::holds_alternative<Url>(result)) << std::get<AddressError>(result).message;
      EXPECT_EQ(std::get<Url>(result).href, row.want);
    }
  }
}

// The desktop program's libcurl percent-encodes the GB18030 bytes of a pasted address; its
// browser sends the same address in UTF-8. A path's escapes that are not UTF-8 are read as
// GB18030 and sent on as UTF-8; anything else stays byte for byte.
TEST(RequestAddress, ReadsAPathsEscapesThatAreNotUtf8AsGb18030) {
  const struct {
    std::string address;
    const char* want;
  } rows[] = {
      // 视频: GB18030 CA D3 C6 B5, UTF-8 E8 A7 86 E9 A2 91.
      {"http://h.example/%CA%D3%C6%B5.html", "http://h.example/%E8%A7%86%E9%A2%91.html"},
      {"http://h.example/%ca%d3%c6%b5.html", "http://h.example/%E8%A7%86%E9%A2%91.html"},
      {"http://h.example/%E8%A7%86%E9%A2%91.html", "http://h.example/%E8%A7%86%E9%A2%91.html"},
      {"http://h.example/%e8%a7%86.html", "http://h.example/%e8%a7%86.html"},
      {"http://h.example/\xE8\xA7\x86\xE9\xA2\x91.html",
       "http://h.example/%E8%A7%86%E9%A2%91.html"},
      // Each run on its own; an escaped ASCII byte inside a run stays escaped.
      {"http://h.example/%E8%A7%86/%CA%D3", "http://h.example/%E8%A7%86/%E8%A7%86"},
      {"http://h.example/%CA%D3%2F%C6%B5", "http://h.example/%E8%A7%86%2F%E9%A2%91"},
      // A trail byte libcurl leaves raw (丂 is 81 40), and a four-byte character (U+0080).
      {"http://h.example/%81@x", "http://h.example/%E4%B8%82x"},
      {"http://h.example/%81%30%81%30", "http://h.example/%C2%80"},
      // Neither UTF-8 nor GB18030: sent on as it came.
      {"http://h.example/%FF", "http://h.example/%FF"},
      {"http://h.example/a%80b", "http://h.example/a%80b"},
      {"http://h.example/%CA", "http://h.example/%CA"},
      {"http://h.example/%CA%2F", "http://h.example/%CA%2F"},
      {"http://h.example/%CA/", "http://h.example/%CA/"},
      // The query and the fragment are the site's and the page's own.
      {"http://h.example/s?q=%CA%D3", "http://h.example/s?q=%CA%D3"},
      {"http://h.example/v#%CA%D3", "http://h.example/v#%CA%D3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    const auto result = RequestAddress("/resolve?url=" + row.address);
    ASSERT_TRUE(std::holds_alternative<Url>(result)) << std::get<AddressError>(result).message;
    EXPECT_EQ(std::get<Url>(result).href, row.want);
  }
}

}  // namespace
}  // namespace tolvane::resolver
