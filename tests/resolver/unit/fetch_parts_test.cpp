// The fetch's parts that every HTTP client shares: the raw response head read, the pinned-name
// entries split, and the content decoding for clients that cannot undo it themselves.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "fetch/content_decoding.h"
#include "fetch/fetch_transport.h"

namespace tolvane::resolver::fetch_detail {
namespace {

// Each test runs a table of fixed inputs through one part and compares the whole result.
// ParseRawHead must turn raw response bytes into a HopHead, ParseResolveEntry must split an entry
// or refuse it, and ContentDecoder must give back the page however its coded bytes are cut into
// pieces. Coded makes the compressed input with zlib itself, so the decoder meets real streams.
// The tests share no state and may run in any order.
TEST(FetchParts, RawHeadTable) {
  struct Case {
    const char* name;
    std::string raw;
    // 0 is the answer for a missing status line and for a code that is not a number, such as 2x0.
    // A missing status line does not stop the header lines from being read.
    long status;
    std::string location;
    std::string type;
    // Repeated headers keep one value per line, in the order they came, and are not joined with
    // commas.
    std::vector<std::string> cacheControl;
    std::vector<std::string> setCookie;
    std::optional<std::string> range;
    // Empty when the header is absent or not wholly a number: 12x must not be read as 12.
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {"plain",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\n",
       200,
       "",
       "text/html",
       {},
       {},
       std::nullopt,
       12},
      {"names in any case, values trimmed",
       "HTTP/1.1 302 Found\r\nlocation:  /next \r\nCACHE-CONTROL: no-cache\r\n"
       "cache-control: max-age=0\r\nSet-Cookie: a=1; Path=/\r\nset-cookie: b=2\r\n\r\n",
       302,
       "/next",
       "",
       {"no-cache", "max-age=0"},
       {"a=1; Path=/", "b=2"},
       std::nullopt,
       std::nullopt},
      {"the last response counts",
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n"
       "Set-Cookie: proxy=1\r\n\r\nHTTP/1.1 206 Partial Content\r\n"
       "Content-Range: bytes 0-1/9\r\n\r\n",
       206,
       "",
       "",
       {},
       {},
       std::string("bytes 0-1/9"),
       std::nullopt},
      {"bare line ends, bad length, lines without colon",
       "HTTP/1.0 404 Not Found\nContent-Length: 12x\nnonsense\nContent-Type: a/b\n",
       404,
       "",
       "a/b",
       {},
       {},
       std::nullopt,
       std::nullopt},
      {"no status line",
       "Content-Type: a/b\r\n\r\n",
       0,
       "",
       "a/b",
       {},
       {},
       std::nullopt,
       std::nullopt},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", 0, "", "", {}, {}, std::nullopt, std::nullopt},
      {"empty", "", 0, "", "", {}, {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HopHead head = ParseRawHead(c.raw);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.location, c.location);
    EXPECT_EQ(head.contentType, c.type);
    EXPECT_EQ(head.cacheControl, c.cacheControl);
    EXPECT_EQ(head.setCookie, c.setCookie);
    EXPECT_EQ(head.contentRange, c.range);
    EXPECT_EQ(head.contentLength, c.length);
  }
  // A head may repeat a header without bound, so the values kept are capped: 100 cookies go in and
  // kMostHeaderValues stay. This head also lacks the closing blank line.
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 100; ++i) {
    many += "Set-Cookie: c" + std::to_string(i) + "=1\r\n";
  }
  EXPECT_EQ(ParseRawHead(many).setCookie.size(), kMostHeaderValues);
}

TEST(FetchParts, ResolveEntryTable) {
  struct Case {
    const char* entry;
    bool valid;
    const char* host;
    const char* port;
    const char* address;
  };
  // The address is all that follows the second colon, so page.test:443:::1 gives the address ::1
  // with its own colons whole. Brackets around an address are dropped.
  const Case cases[] = {
      {"page.test:8080:127.0.0.1", true, "page.test", "8080", "127.0.0.1"},
      {"page.test:443:[::1]", true, "page.test", "443", "::1"},
      {"page.test:443:::1", true, "page.test", "443", "::1"},
      {"page.test:80", false, "", "", ""},
      {":80:127.0.0.1", false, "", "", ""},
      {"page.test::127.0.0.1", false, "", "", ""},
      {"page.test:8o:127.0.0.1", false, "", "", ""},
      {"page.test:80:", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseResolveEntry(c.entry);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.entry;
    // A refused entry has no fields, so the empty strings in its row are never compared.
    if (parsed) {
      EXPECT_EQ(parsed->host, c.host);
      EXPECT_EQ(parsed->port, c.port);
      EXPECT_EQ(parsed->address, c.address);
    }
  }
}

// `text` deflated with zlib's window bits `bits` (31 gzip, 15 zlib, -15 raw).
std::string Coded(const std::string& text, int bits) {
  // Zeroed fields leave the allocator hooks null, which makes zlib use its own allocator.
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's settings, so it is asked for after deflateInit2. With room
  // for the worst case, the single Z_FINISH call below can write the whole stream.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  // zlib's input pointer is not const by default, but deflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the worst-case buffer down to the bytes really written; left-over zeros would count as
  // bytes after the stream's end.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(FetchParts, ContentDecodingTable) {
  // 6 + 100000 + 7 = 100013 bytes of mostly one letter. They shrink to a tiny stream, so one small
  // piece of input can yield a great deal of output.
  const std::string page = "<html>" + std::string(100000, 'p') + "</html>";
  using Step = ContentDecoder::Step;
  struct Case {
    const char* name;
    std::string coding;
    std::string coded;
    std::size_t piece;  // bytes fed at a time
    // A complete stream still ends in kMore, so this step alone does not tell that the end was
    // reached.
    Step last;
    // What the taker received, even if the decoding then broke: with trailing bytes the whole page
    // comes out before kBroken.
    std::string decoded;
  };
  const std::string gzip = Coded(page, 31);
  const Case cases[] = {
      {"gzip whole", "gzip", gzip, gzip.size(), Step::kMore, page},
      {"gzip byte by byte", "GZIP", gzip, 1, Step::kMore, page},
      {"x-gzip", "x-gzip", gzip, 7, Step::kMore, page},
      {"deflate, zlib format", "deflate", Coded(page, 15), 100, Step::kMore, page},
      {"deflate, raw as some servers send it", "deflate", Coded(page, -15), 100, Step::kMore, page},
      {"not gzip at all", "gzip", "this is no gzip data", 100, Step::kBroken, ""},
      {"bytes after the end", "gzip", gzip + "trailing", 4096, Step::kBroken, page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ContentDecoder::Decodes(c.coding));
    ContentDecoder decoder(c.coding);
    std::string decoded;
    Step step = Step::kMore;
    // Feeding stops at the first step other than kMore. The last piece may be short, as substr
    // stops at the end: the 20 bytes that are no gzip go in at once with a piece of 100.
    for (std::size_t at = 0; at < c.coded.size() && step == Step::kMore; at += c.piece) {
      step = decoder.Feed(std::string_view(c.coded).substr(at, c.piece), [&](std::string_view b) {
        decoded.append(b);
        return true;
      });
    }
    EXPECT_EQ(step, c.last);
    EXPECT_EQ(decoded.size(), c.decoded.size());
    // A plain truth check keeps a failure from printing two strings of 100013 bytes; the sizes are
    // compared above.
    EXPECT_TRUE(decoded == c.decoded);
  }
  // The taker stops the decoding: a page cap is met within one piece of output.
  ContentDecoder decoder("gzip");
  std::size_t taken = 0;
  EXPECT_EQ(decoder.Feed(gzip,
                         [&](std::string_view b) {
                           taken += b.size();
                           return taken < 1000;
                         }),
            Step::kStopped);
  // The taker refuses only after a chunk has arrived, so the total may pass 1000, but it must stay
  // below 100013: the page may not arrive as one chunk.
  EXPECT_LT(taken, page.size());
  for (const char* coding : {"br", "identity", "compress", ""}) {
    EXPECT_FALSE(ContentDecoder::Decodes(coding)) << coding;
  }
}

}  // namespace
}  // namespace tolvane::resolver::fetch_detail
