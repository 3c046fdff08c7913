// The media check's rule: the status, the Content-Type and the first bytes of a candidate's
// response, each pattern that shows media and each that does not.
#include "media/media_check.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::resolver {
namespace {

// Passes a status, a Content-Type and leading bytes to ShowsMedia, row by row, and compares its
// verdict. The positive rows all have status 200 or 206; there a media type can be enough alone,
// and a generic or missing type needs a known byte pattern. HTML wins over both: an HTML type
// beats ftyp bytes, and a doctype beats a video type. Ts builds the transport stream sample, two
// packets of 188 bytes, each starting with the sync byte 0x47.
std::string Ts() {
  std::string packets(376, '\0');
  packets[0] = '\x47';
  packets[188] = '\x47';
  return packets;
}

TEST(ShowsMedia, EachTypeAndPattern) {
  // The length is given because the text starts with zero bytes, which would end a plain C string.
  // The literal is split because the f of ftyp is a hex digit and would be taken into the \x18
  // escape.
  const std::string ftyp(
      "\0\0\0\x18"
      "ftypisom",
      12);
  const std::string ebml("\x1A\x45\xDF\xA3\x01", 5);
  const struct {
    const char* what;
    long status;
    std::string type;
    std::string head;
    bool media;
  } rows[] = {
      {"video type", 200, "video/mp4", "", true},
      {"audio type, ranged", 206, "audio/mpeg; charset=x", "ID3", true},
      {"HLS type", 200, "application/vnd.apple.mpegurl", "", true},
      {"HLS type, other spelling", 200, "Application/X-MpegURL", "", true},
      {"DASH type", 200, "application/dash+xml", "", true},
      {"octet-stream with ftyp", 206, "application/octet-stream", ftyp, true},
      {"octet-stream with no media bytes", 200, "application/octet-stream", "hello", false},
      {"no type, EXTM3U after BOM", 200, "", "\xEF\xBB\xBF#EXTM3U\n", true},
      {"text/plain EXTM3U after blanks", 200, "text/plain", " \r\n#EXTM3U", true},
      {"MPD after prolog and comment", 200, "application/xml",
       "<?xml version=\"1.0\"?>\n<!-- made here -->\n<MPD xmlns=\"x\">", true},
      {"MPD prolog never closed", 200, "application/xml", "<?xml version=", false},
      {"XML that is no MPD", 200, "text/xml", "<?xml version=\"1.0\"?><feed>", false},
      {"WebM", 206, "", ebml, true},
      {"FLV", 200, "binary/octet-stream", "FLV\x01", true},
      {"MPEG-TS", 206, "application/octet-stream", Ts(), true},
      {"one TS sync byte only", 200, "application/octet-stream",
       std::string(376, '\x47').substr(0, 100), false},
      {"ftyp too short", 200, "", std::string("\0\0\0", 3) + "fty", false},
      {"HTML type", 200, "text/html; charset=utf-8", ftyp, false},
      {"doctype bytes under a video type", 200, "video/mp4", "  <!DOCTYPE html><html>", false},
      {"html bytes", 200, "", "<HTML><body>", false},
      {"404 with a media type", 404, "video/mp4", ftyp, false},
      {"500", 500, "", "#EXTM3U", false},
      {"redirect", 302, "video/mp4", "", false},
      {"no status", 0, "video/mp4", ftyp, false},
      {"empty 200", 200, "", "", false},
      {"image", 200, "image/jpeg", "\xFF\xD8\xFF", false},
  };
  // The row's label is printed on failure, and the remaining rows are still checked.
  for (const auto& row : rows) {
    EXPECT_EQ(ShowsMedia(row.status, row.type, row.head), row.media) << row.what;
  }
}

}  // namespace
}  // namespace tolvane::resolver
