// The expiry of signed media addresses, the page's Cache-Control, and the answer's lifetime
// from both: each signature form with its expiry, and the malformed ones with none.
#include "media/expiry.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::resolver {
namespace {

using namespace std::chrono_literals;

// 2026-01-01T00:00:00Z.
constexpr std::int64_t kNewYear = 1767225600;
// First segment of the JWT rows below. Each row appends a dot, its own payload segment, another
// dot and a short signature, so only the payload differs between them.
const std::string kJwtHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// The valid rows are built to end at the same instant. A signing date of 23:00:00 plus 3600
// seconds, or 23:50:00 plus 600, is midnight, the same moment as kNewYear. Where two expiries are
// present the earlier wins: 1767229200 is an hour after the hdnts value, so the hdnts value is
// expected.
TEST(AddressExpiry, EachSignatureForm) {
  // Rows with 0 expect no expiry at all, not an expiry at the epoch. A malformed value must not be
  // read as already expired, and one in milliseconds must not be taken for a date far in the
  // future. The date of 31 February has the right shape, so it checks that the calendar is
  // validated as well as the digits.
  const struct {
    const char* form;
    std::string address;
    std::int64_t expiry;  // epoch seconds; 0: none
  } rows[] = {
      {"CloudFront Expires",
       "https://d1.cloudfront.example/v.mp4?Expires=1767225600&Signature=abc&Key-Pair-Id=K",
       kNewYear},
      {"X-Amz-Date and X-Amz-Expires",
       "https://b.s3.example/v.mp4?X-Amz-Algorithm=AWS4&X-Amz-Date=20251231T230000Z"
       "&X-Amz-Expires=3600&X-Amz-Signature=f",
       kNewYear},
      {"X-Goog-Date and X-Goog-Expires",
       "https://storage.example/b/v.mp4?X-Goog-Date=20251231T235000Z&X-Goog-Expires=600", kNewYear},
      {"expire=", "https://r1.video.example/videoplayback?expire=1767225600&sig=1", kNewYear},
      {"expires= in any case", "https://c.example/v.m3u8?EXPIRES=1767225600", kNewYear},
      {"Akamai hdnts", "https://a.example/v.m3u8?hdnts=st=1767220000~exp=1767225600~acl=/*~hmac=9",
       kNewYear},
      {"Akamai __token__ percent-encoded",
       "https://a.example/v.mpd?__token__=exp%3D1767225600%7Eacl%3D%2F*%7Ehmac%3D9", kNewYear},
      {"Akamai token=", "https://a.example/v.mp4?token=exp=1767225600~hmac=1", kNewYear},
      {"JWT exp claim in any parameter",
       "https://j.example/v.m3u8?auth=" + kJwtHeader +
           ".eyJzdWIiOiJ2IiwiZXhwIjoxNzY3MjI1NjAwfQ.sig",
       kNewYear},
      {"the earliest of several",
       "https://c.example/v.mp4?expires=1767229200&hdnts=exp=1767225600~hmac=1", kNewYear},
      {"no signature", "https://c.example/v.mp4?quality=720", 0},
      {"no query", "https://c.example/v.mp4", 0},
      {"expires not a number", "https://c.example/v.mp4?expires=tomorrow", 0},
      {"expires in milliseconds is out of range", "https://c.example/v.mp4?expires=1767225600000",
       0},
      {"huge expires", "https://c.example/v.mp4?Expires=99999999999999999999999", 0},
      {"negative expires", "https://c.example/v.mp4?expires=-5", 0},
      {"X-Amz-Date without X-Amz-Expires", "https://b.s3.example/v.mp4?X-Amz-Date=20251231T230000Z",
       0},
      {"malformed X-Amz-Date", "https://b.s3.example/v.mp4?X-Amz-Date=2025-12-31&X-Amz-Expires=60",
       0},
      {"impossible X-Amz-Date",
       "https://b.s3.example/v.mp4?X-Amz-Date=20250231T230000Z&X-Amz-Expires=60", 0},
      {"X-Amz-Expires over ten years",
       "https://b.s3.example/v.mp4?X-Amz-Date=20251231T230000Z&X-Amz-Expires=999999999999", 0},
      {"hdnts without exp", "https://a.example/v.m3u8?hdnts=st=1~acl=/*~hmac=9", 0},
      {"JWT exp not a number",
       "https://j.example/v.m3u8?t=" + kJwtHeader + ".eyJzdWIiOiJ2IiwiZXhwIjoic29vbiJ9.s", 0},
      {"JWT without exp", "https://j.example/v.m3u8?t=" + kJwtHeader + ".eyJzdWIiOiJ2In0.s", 0},
      {"JWT payload not an object", "https://j.example/v.m3u8?t=" + kJwtHeader + ".WzEsMl0.s", 0},
      {"JWT of broken base64", "https://j.example/v.m3u8?t=e$J.e$J.s", 0},
      {"a version number is no JWT", "https://c.example/v.mp4?v=1.2.3", 0},
      {"an oversized token",
       "https://j.example/v.m3u8?t=" + kJwtHeader + "." + std::string(5000, 'A') + ".s", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.form);
    const auto address = ParseUrl(row.address);
    // An address that does not parse stops the whole test here, since the assertion stands in the
    // test body; the remaining rows would not run.
    ASSERT_TRUE(address);
    const auto expiry = AddressExpiry(*address);
    if (row.expiry == 0) {
      EXPECT_FALSE(expiry);
    } else {
      ASSERT_TRUE(expiry);
      // The clock may tick finer than a second, so the time is cast to whole seconds before it is
      // compared with the row's count.
      EXPECT_EQ(
          std::chrono::duration_cast<std::chrono::seconds>(expiry->time_since_epoch()).count(),
          row.expiry);
    }
  }
}

// Directive names match in any case, empty list items are skipped, and s-maxage is preferred to
// max-age.
TEST(ParseCacheControl, Directives) {
  const struct {
    const char* header;
    // Also true for no-cache: an answer from such a page is not to be kept either.
    bool noStore;
    // No value means that the header sets no usable limit, while 0s is a real limit that forbids
    // keeping the answer. A max-age too large to hold is capped at ten years of 366 days,
    // 316224000 seconds, rather than dropped.
    std::optional<std::chrono::seconds> maxAge;
  } rows[] = {
      {"", false, std::nullopt},
      {"no-store", true, std::nullopt},
      {"private, No-Cache", true, std::nullopt},
      {"public, max-age=600", false, 600s},
      {"max-age=600, s-maxage=60", false, 60s},
      {"max-age=\"120\"", false, 120s},
      {"max-age=soon", false, std::nullopt},
      {"max-age=-1", false, std::nullopt},
      {"max-age=99999999999999999999", false, std::chrono::seconds(10LL * 366 * 24 * 3600)},
      {" , ,max-age=0", false, 0s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.header);
    const PageFreshness freshness = ParseCacheControl(row.header);
    EXPECT_EQ(freshness.noStore, row.noStore);
    EXPECT_EQ(freshness.maxAge, row.maxAge);
  }
}

// The lifetime is the smallest of the ttl, the page's max-age and the time left to the address
// less a margin, and never below zero. The rows fit a margin of 30 s or a tenth of the time left,
// whichever is larger: 200 s left gives 170 s, and 100 s left gives 70 s, which is below the
// max-age of 90 s.
TEST(AnswerLifetime, TheTtlBoundedByThePageAndTheAddress) {
  // A fixed time handed to AnswerLifetime, so the results do not depend on when the test runs.
  const WallClock::time_point now{std::chrono::seconds(kNewYear)};
  const struct {
    const char* what;
    // Relative to now; negative for an address that has already expired, and no value for one
    // without an expiry.
    std::optional<std::chrono::seconds> expiresIn;
    // Filled in the order noStore, maxAge. Empty braces stand for a page that sets no limit.
    PageFreshness page;
    std::chrono::milliseconds lifetime;
  } rows[] = {
      {"no expiry: the ttl", std::nullopt, {}, 300s},
      {"an hour left: the ttl", 3600s, {}, 300s},
      {"ten minutes left: 30 s margin below the ttl", 200s, {}, 170s},
      {"within the margin: nothing", 25s, {}, 0s},
      {"already expired: nothing", -60s, {}, 0s},
      {"no-store: nothing", std::nullopt, {true, std::nullopt}, 0s},
      {"max-age below the ttl", std::nullopt, {false, 60s}, 60s},
      {"max-age=0: nothing", std::nullopt, {false, 0s}, 0s},
      {"max-age and expiry: the smaller", 100s, {false, 90s}, 70s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::optional<WallClock::time_point> expiry;
    // Keeps "no expiry" apart from an expiry equal to now, which would leave no lifetime.
    if (row.expiresIn) {
      expiry = now + *row.expiresIn;
    }
    EXPECT_EQ(AnswerLifetime(300s, expiry, row.page, now), row.lifetime);
  }
  // An hour left and a longer ttl: a tenth of the hour is the margin.
  EXPECT_EQ(AnswerLifetime(10000s, now + 3600s, {}, now), 3240s);
  // A ttl of zero stays zero even when neither the page nor the address sets a bound.
  EXPECT_EQ(AnswerLifetime(0s, std::nullopt, {}, now), 0s);
}

}  // namespace
}  // namespace tolvane::resolver
