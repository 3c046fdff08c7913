// Host names through Windows' IdnToAscii, the url layer's IDNA on Windows: the same answers as
// libidn2 gives on Linux, and the strict UTF-8 reading in front of it.
#include <gtest/gtest.h>

#include <string>

#include "url/idna.h"
#include "url/url.h"

namespace tolvane::resolver {
namespace {

struct Row {
  std::string in;
  const char* want;  // nullptr: refused
};

void ExpectIdna(const Row& row) {
  SCOPED_TRACE(row.in);
  const auto ascii = IdnaToAscii(row.in);
  if (row.want == nullptr) {
    EXPECT_FALSE(ascii) << *ascii;
  } else {
    ASSERT_TRUE(ascii);
    EXPECT_EQ(*ascii, row.want);
  }
}

TEST(IdnaWin32, MapsNamesAsLibidn2Does) {
  const Row rows[] = {
      {"B\xC3\xBC"
       "cher.example",
       "xn--bcher-kva.example"},
      {"B\xC3\x9C"
       "CHER.example",
       "xn--bcher-kva.example"},
      {"\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95", "xn--fsqu00a.xn--0zwm56d"},
      // NFC first: "u" with a combining diaeresis is "ü".
      {"u\xCC\x88.example", "xn--tda.example"},
      // Full-width letters, the ideographic full stop, a Roman numeral and a soft hyphen are
      // mapped; "_" is let through, as libidn2 without its STD3 flag does.
      {"\xEF\xBD\x85\xEF\xBD\x98.com", "ex.com"},
      {"example\xE3\x80\x82"
       "com",
       "example.com"},
      {"\xE2\x85\xB7.example", "viii.example"},
      {"a\xC2\xAD"
       "b\xC3\xBC",
       "xn--ab-yka"},
      {"\xC3\xBC_x.example", "xn--_x-wka.example"},
      {"xn--tda.\xC3\xBC", "xn--tda.xn--tda"},
      // Not UTF-8, cut inside a character, empty, or with a NUL: refused before IdnToAscii.
      {"\xFF", nullptr},
      {"ab\xC3", nullptr},
      {"\xED\xA0\x80.example", nullptr},
      {"", nullptr},
      {std::string("\xC3\xBC\0x", 4), nullptr},
  };
  for (const auto& row : rows) {
    ExpectIdna(row);
  }
}

TEST(IdnaWin32, ParseUrlTakesItsHostsThroughIdnToAscii) {
  const Row rows[] = {
      {"http://B\xC3\xBC"
       "cher.example/",
       "http://xn--bcher-kva.example/"},
      {"http://%C3%BC.example/", "http://xn--tda.example/"},
      {"http://example\xE3\x80\x82"
       "com/",
       "http://example.com/"},
      // U+247B maps to "(8)", no host name.
      {"http://a\xE2\x91\xBB"
       "b/",
       nullptr},
      {"http://%C3/", nullptr},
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

// libidn2's nontransitional answers where Wine's IdnToAscii, which processes names the
// IDNA2003 way, gives others: ß as "ss" and ς as σ, the zero-width joiner dropped, symbols and
// emoji let through, labels that begin or end with "-" kept and an empty label refused. Run it
// on Windows itself with --gtest_also_run_disabled_tests.
TEST(IdnaWin32, DISABLED_MapsDeviationsAndSymbolsAsLibidn2Does) {
  const Row rows[] = {
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},
      {"\xCF\x82.example", "xn--3xa.example"},
      {"\xC3\xBC..example", "xn--tda..example"},
      {"a\xE2\x80\x8D"
       "b.example",
       nullptr},
      {"\xE2\x98\x83.example", nullptr},
      {"\xF0\x9F\x98\x80.example", nullptr},
      {"-\xC3\xBC.example", nullptr},
      {"\xC3\xBC-.example", nullptr},
  };
  for (const auto& row : rows) {
    ExpectIdna(row);
  }
}

}  // namespace
}  // namespace tolvane::resolver
