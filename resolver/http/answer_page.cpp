/*
 * Turns the outcome of a resolve into the bytes sent back: an HTML page, a JSON text and a poster
 * image. FormatAnswer picks the found or the error form and stores both texts in the answer. The
 * JSON for a found address is made in two parts, a head that ends just after the "page" key and a
 * short tail with the requested page, so the costly head can be shared between requests. The
 * poster is drawn pixel by pixel and packed into a PNG by the helpers at the top.
 */
#include "http/answer_page.h"

#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "http/statuses.h"
#include "log/log_line.h"
#include "markers/markers.h"

namespace tolvane::resolver {
namespace {

// Reads each input character once and writes to a separate string, so the ampersands of the
// entities it adds are not escaped again: a<b&c becomes a&lt;b&amp;c.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Most significant byte first, as PNG stores its integers: 320 is 0x00000140 and is written as 00
// 00 01 40.
void AppendBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// The length counts the data alone, while the CRC covers the four type letters and the data. That
// is why the two are joined before the checksum is taken. The type must have at least four
// characters, since exactly four are read.
void AppendChunk(std::string& png, const char* type, const std::string& data) {
  AppendBigEndian(png, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  png += typed;
  AppendBigEndian(png,
                  static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                   static_cast<uInt>(typed.size()))));
}

// A 320x180 poster: a dark blue gradient with a light play triangle in the middle.
std::string DrawPoster() {
  constexpr std::uint32_t kWidth = 320;
  constexpr std::uint32_t kHeight = 180;
  std::string raw;
  // Each row is one filter byte and three bytes per pixel: (320 * 3 + 1) * 180 = 172980 bytes.
  raw.reserve((kWidth * 3 + 1) * kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    raw.push_back('\0');  // filter type: none
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // The triangle: x from 140 to 190, narrowing towards its right tip at the centre line.
      const int dx = static_cast<int>(x) - 140;
      const int dy = static_cast<int>(y) - 90;
      // The height shrinks by 6/5 of a pixel per column on the doubled scale. At dx 0 the limit is
      // 60, so rows 60 to 120 are filled; at dx 25 it is 30, so 75 to 105; at dx 50 it is 0, which
      // leaves row 90 alone.
      const bool inTriangle = dx >= 0 && dx <= 50 && 2 * std::abs(dy) <= 60 - (dx * 6) / 5;
      if (inTriangle) {
        raw += "\xE8\xEE\xF5";
      } else {
        // Integer division makes the gradient: the top row is (16, 28, 52) and row 179 is (30, 50,
        // 87).
        raw.push_back(static_cast<char>(16 + y / 12));
        raw.push_back(static_cast<char>(28 + y / 8));
        raw.push_back(static_cast<char>(52 + y / 5));
      }
    }
  }
  // compressBound gives the largest size the packed data can need. compress2 then overwrites
  // packedSize with the size used, and the resize below cuts off the unused tail.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
  packed.resize(packedSize);

  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string header;
  AppendBigEndian(header, kWidth);
  AppendBigEndian(header, kHeight);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  AppendChunk(png, "IHDR", header);
  AppendChunk(png, "IDAT", packed);
  AppendChunk(png, "IEND", {});
  return png;
}

}  // namespace

std::string AnswerPage(const Found& found) {
  // The address is WHATWG-serialized: ASCII, no quote, no angle bracket, so it neither ends
  // its attribute nor trips the desktop program's double-byte search rule.
  const std::string& media = found.media.href;
  std::string page =
      "<!DOCTYPE html>\r\n"
      "<html lang=\"en\">\r\n"
      "<head>\r\n"
      "<meta charset=\"utf-8\">\r\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\r\n"
      "<title>Media address</title>\r\n"
      "<style>body{margin:0;background:#111;color:#ddd;font:14px sans-serif}"
      "video{display:block;width:100%;max-height:90vh;background:#000}"
      "p{margin:8px;word-break:break-all}a{color:#9cf}</style>\r\n"
      "</head>\r\n"
      "<body>\r\n";
  page += tolvane::kStartMarker;
  // Goes in unescaped, because what is cut out between the markers must be the exact address. The
  // visible link further down is escaped instead, so an & in the query stays & here and becomes
  // &amp; there.
  page += media;
  page += tolvane::kEndMarker;
  page += "This browser cannot play the video here.</p>\r\n  </video>\r\n";
  page += "<p>Media address (" + std::string(MediaKindName(found.kind)) + "): <a href=\"" +
          EscapeHtml(media) + "\">" + EscapeHtml(media) + "</a></p>\r\n";
  page += "</body>\r\n</html>\r\n";
  return page;
}

std::string ErrorPage(std::string_view title, std::string_view message) {
  return "<!DOCTYPE html>\r\n<html lang=\"en\">\r\n<head>\r\n<meta charset=\"utf-8\">\r\n<title>" +
         EscapeHtml(title) + "</title>\r\n</head>\r\n<body>\r\n<h1>" + EscapeHtml(title) +
         "</h1>\r\n<p>" + EscapeHtml(message) + "</p>\r\n</body>\r\n</html>\r\n";
}

std::string AnswerJson(std::string_view page, const Found& found,
                       const std::vector<Candidate>& candidates, const PageDetails& details) {
  return AnswerJsonHead(found, candidates, details) + AnswerJsonPage(page);
}

std::string Rfc3339(WallClock::time_point at) {
  const std::time_t seconds = WallClock::to_time_t(at);
  const std::tm utc = UtcCalendar(seconds);
  // A four-digit year takes 20 characters and the terminator; strftime returns the length without
  // the terminator.
  char text[32];
  const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, size);
}

// "page" is the last member: the head is the object without it, its closing brace turned into
// the separator.
std::string AnswerJsonHead(const Found& found, const std::vector<Candidate>& candidates,
                           const PageDetails& details) {
  // An address that carries no expiry leaves the key out instead of writing null.
  auto withExpiry = [](nlohmann::ordered_json& object, const Url& address) {
    if (const auto expiry = AddressExpiry(address)) {
      object["expires"] = Rfc3339(*expiry);
    }
  };
  auto headersOf = [](const MediaFacts& facts) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : facts.headers) {
      headers[name] = value;
    }
    return headers;
  };
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  const MediaFacts* chosenFacts = nullptr;
  // Optional facts are tested for presence, not for value, so a length of 0 or a live flag of
  // false is still written.
  auto add = [&](const Url& media, MediaKind kind, const std::optional<MediaFacts>& facts) {
    nlohmann::ordered_json item = {{"url", media.href}, {"kind", MediaKindName(kind)}};
    withExpiry(item, media);
    if (facts) {
      if (!facts->contentType.empty()) {
        item["type"] = facts->contentType;
      }
      if (facts->length) {
        item["length"] = *facts->length;
      }
      if (!facts->headers.empty()) {
        item["headers"] = headersOf(*facts);
      }
      if (!facts->stream.variants.empty()) {
        nlohmann::ordered_json variants = nlohmann::ordered_json::array();
        for (const StreamVariant& variant : facts->stream.variants) {
          nlohmann::ordered_json entry = nlohmann::ordered_json::object();
          // Width and height are written as a pair or not at all.
          if (variant.width && variant.height) {
            entry["width"] = *variant.width;
            entry["height"] = *variant.height;
          }
          if (variant.bandwidth) {
            entry["bandwidth"] = *variant.bandwidth;
          }
          if (!variant.codecs.empty()) {
            entry["codecs"] = variant.codecs;
          }
          variants.push_back(std::move(entry));
        }
        item["variants"] = std::move(variants);
      }
      if (facts->stream.live) {
        item["live"] = *facts->stream.live;
      }
    }
    list.push_back(std::move(item));
  };
  if (candidates.empty()) {
    // With no candidates the found address stands in as the only entry, without facts, so the list
    // is never empty.
    add(found.media, found.kind, std::nullopt);
  }
  for (const Candidate& candidate : candidates) {
    add(candidate.media, candidate.kind, candidate.facts);
    if (candidate.facts && candidate.media.href == found.media.href) {
      // Points into the caller's vector, which outlives this use. If several candidates with facts
      // share the address, the last one wins.
      chosenFacts = &*candidate.facts;
    }
  }
  // In key order, "page" last.
  nlohmann::ordered_json head = {{"candidates", std::move(list)}};
  if (details.duration) {
    // Whole seconds as an integer (120, not 120.0); a fraction as the page gave it.
    const double seconds = *details.duration;
    if (seconds == std::floor(seconds)) {
      head["duration"] = static_cast<std::uint64_t>(seconds);
    } else {
      head["duration"] = seconds;
    }
  }
  // ordered_json keeps insertion order, so the order of these statements is the key order of the
  // output. A new member has to be inserted at its alphabetical place.
  withExpiry(head, found.media);
  head["form"] = found.form;
  // What a download tool must send to fetch the answer, beside the candidate's own copy.
  if (chosenFacts != nullptr && !chosenFacts->headers.empty()) {
    head["headers"] = headersOf(*chosenFacts);
  }
  head["kind"] = MediaKindName(found.kind);
  head["media"] = found.media.href;
  if (details.thumbnail) {
    head["thumbnail"] = details.thumbnail->href;
  }
  head["tier"] = found.form == "rendered" ? "rendered" : "static";
  if (!details.title.empty()) {
    head["title"] = details.title;
  }
  // Compact output. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
  // handler would throw on a badly encoded title.
  std::string text = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The object holds at least "candidates", so the closing brace always follows a member and a
  // comma is valid there: {"a":1} becomes {"a":1,"page": once the key is added.
  text.back() = ',';
  return text + "\"page\":";
}

// Is valid JSON only after a head from AnswerJsonHead, whose object its brace closes. The dump
// adds the quotes and escapes: a"b gives "a\"b"}.
std::string AnswerJsonPage(std::string_view page) {
  return nlohmann::json(std::string(page))
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "}";
}

void FormatAnswer(Answer& answer) {
  const Outcome& outcome = answer.outcome;
  if (outcome.found) {
    answer.html = AnswerPage(*outcome.found);
    // Only the head is stored for a found address, so the sender must append AnswerJsonPage. The
    // error JSON below is already complete.
    answer.json = AnswerJsonHead(*outcome.found, outcome.candidates, outcome.details);
    return;
  }
  const StatusInfo& info = Describe(outcome.error);
  answer.html = ErrorPage(info.title, outcome.message);
  answer.json = ErrorJson(info.code, outcome.message);
}

std::string ErrorJson(std::string_view error, std::string_view message) {
  const nlohmann::json answer = {{"error", std::string(error)}, {"message", std::string(message)}};
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const std::string& PosterPng() {
  // Drawn on the first call and kept; C++ makes the initialization of a local static run once even
  // when threads race for it.
  static const std::string kPoster = DrawPoster();
  return kPoster;
}

}  // namespace tolvane::resolver
