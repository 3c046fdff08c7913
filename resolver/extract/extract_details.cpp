// What a page says of its video beside its address: the title, thumbnail and duration that
// Open Graph tags, JSON-LD, <title> and a <video>'s poster give.
#include <cmath>

#include "extract/extract_common.h"

namespace tolvane::resolver::detail {
namespace {

// A fixed ASCII set, independent of the locale, so no byte of a multi-byte UTF-8 character is
// taken for a space.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The last gate of both duration parsers: kMaxDurationSeconds itself still passes, zero does not.
std::optional<double> Bounded(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > kMaxDurationSeconds) {
    return std::nullopt;
  }
  return seconds;
}

// Digits with an optional fraction at the front of `text`, consumed; nothing without a digit.
std::optional<double> Number(std::string_view& text) {
  // `text` moves on success alone, and the callers go on with what is left: "3.5S" gives 3.5 and
  // leaves "S".
  double value = 0;
  std::size_t i = 0;
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    digits = true;
    ++i;
  }
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    ++i;
    double scale = 0.1;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value += (text[i] - '0') * scale;
      scale /= 10;
      digits = true;
      ++i;
    }
  }
  // A very long run of digits may reach infinity, which this bound refuses too.
  if (!digits || value > 1e12) {
    return std::nullopt;
  }
  text.remove_prefix(i);
  return value;
}

}  // namespace

std::string TitleFrom(std::string_view raw) {
  // Checked first, because the cut below relies on well-formed sequences.
  if (!IsUtf8(raw)) {
    return {};
  }
  std::string title;
  bool space = false;
  for (const char c : Trimmed(raw)) {
    if (IsSpace(c)) {
      space = true;
      continue;
    }
    if (space) {
      title.push_back(' ');
      space = false;
    }
    title.push_back(c);
    // Going just past the bound makes title[kMaxTitleBytes] exist for the cut, and spares copying
    // the rest of a huge text.
    if (title.size() > kMaxTitleBytes) {
      break;
    }
  }
  if (title.size() > kMaxTitleBytes) {
    // Cut before the character that crosses the bound: never inside a UTF-8 sequence.
    std::size_t end = kMaxTitleBytes;
    // Bytes of the form 10xxxxxx continue a character, so `end` moves back to the byte that begins
    // it. A two-byte character that starts at kMaxTitleBytes - 1 is dropped whole.
    while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) {
      --end;
    }
    title.resize(end);
    while (!title.empty() && title.back() == ' ') {
      title.pop_back();
    }
  }
  return title;
}

std::optional<Url> ThumbnailFrom(const Page& page, std::string_view raw) {
  raw = Trimmed(raw);
  // An empty reference would resolve to the base address itself, which is no image.
  if (raw.empty() || raw.size() > kMaxAnswerBytes) {
    return std::nullopt;
  }
  auto address = ResolveUrl(page.base, raw);
  if (!address || address->href.size() > kMaxAnswerBytes) {
    return std::nullopt;
  }
  return address;
}

std::optional<double> ParseSecondsCount(std::string_view text) {
  text = Trimmed(text);
  const auto value = Number(text);
  // Leftover text means this was no plain count: "2:05" leaves ":05".
  if (!value || !text.empty()) {
    return std::nullopt;
  }
  return Bounded(*value);
}

std::optional<double> ParseIsoDuration(std::string_view text) {
  text = Trimmed(text);
  if (text.size() < 3 || text.size() > 64 || text.front() != 'P') {
    return std::nullopt;
  }
  text.remove_prefix(1);
  double seconds = 0;
  bool inTime = false;
  bool any = false;
  // Each unit at most once and in order: days and weeks, then after T hours, minutes, seconds.
  std::string_view dateUnits = "WD";
  std::string_view timeUnits = "HMS";
  while (!text.empty()) {
    if (text.front() == 'T') {
      if (inTime) {
        return std::nullopt;
      }
      inTime = true;
      text.remove_prefix(1);
      // A T must be followed by a time part, so "P1DT" is malformed.
      if (text.empty()) {
        return std::nullopt;
      }
      continue;
    }
    const auto value = Number(text);
    if (!value || text.empty()) {
      return std::nullopt;
    }
    const char unit = text.front();
    text.remove_prefix(1);
    // A reference, so that the removal below shortens the list of the current half, date or time.
    std::string_view& units = inTime ? timeUnits : dateUnits;
    const std::size_t at = units.find(unit);
    if (at == std::string_view::npos) {
      return std::nullopt;  // years and months, or no unit at all
    }
    // Dropping the unit and those before it enforces the order: after M, "HMS" is down to "S", and
    // a second M or a late H is not found.
    units.remove_prefix(at + 1);
    static constexpr double kDay = 86400;
    const double unitSeconds = inTime ? (unit == 'H'   ? 3600
                                         : unit == 'M' ? 60
                                                       : 1)
                                      : (unit == 'W' ? 7 * kDay : kDay);
    // "PT1H2M3.5S" adds up to 3600 + 120 + 3.5 = 3723.5, and "P1DT2H" to 86400 + 7200 = 93600.
    seconds += *value * unitSeconds;
    any = true;
  }
  if (!any) {
    return std::nullopt;
  }
  return Bounded(seconds);
}

PageDetails FindPageDetails(const Page& page) {
  PageDetails details;
  // The <title> and the poster wait in locals until Open Graph and JSON-LD have had their turn, so
  // the preference holds whatever the order of elements in the page.
  std::string pageTitle;
  std::optional<Url> poster;
  for (const GumboNode* element : page.elements) {
    const GumboTag tag = element->v.element.tag;
    // An inline SVG can have <title> elements of its own; the namespace test keeps them out.
    if (tag == GUMBO_TAG_TITLE && pageTitle.empty() &&
        element->v.element.tag_namespace == GUMBO_NAMESPACE_HTML) {
      pageTitle = TitleFrom(ElementText(element));
      continue;
    }
    if (tag == GUMBO_TAG_VIDEO && !poster) {
      if (const auto value = Attribute(element, "poster")) {
        poster = ThumbnailFrom(page, *value);
      }
      continue;
    }
    if (tag != GUMBO_TAG_META) {
      continue;
    }
    const auto property = Attribute(element, "property");
    // `name` is read only when there is no `property` at all; an empty `property` still hides it.
    const std::string key =
        LowerAscii(property ? *property : Attribute(element, "name").value_or(""));
    const std::string_view content = Attribute(element, "content").value_or("");
    // A value its parser refuses leaves the member empty, so a later tag can still fill it.
    if (key == "og:title" && details.title.empty()) {
      details.title = TitleFrom(content);
    } else if ((key == "og:image" || key == "og:image:url" || key == "og:image:secure_url") &&
               !details.thumbnail) {
      details.thumbnail = ThumbnailFrom(page, content);
    } else if ((key == "og:video:duration" || key == "video:duration") && !details.duration) {
      details.duration = ParseSecondsCount(content);
    }
  }
  // Has to run after the loop and before the fallbacks, since it fills only the members still
  // empty.
  FindJsonLdDetails(page, details);
  if (details.title.empty()) {
    details.title = std::move(pageTitle);
  }
  if (!details.thumbnail) {
    details.thumbnail = std::move(poster);
  }
  return details;
}

}  // namespace tolvane::resolver::detail
