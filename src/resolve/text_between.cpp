#include "resolve/text_between.h"

#include "markers/markers.h"

namespace tolvane {

const ByteText& StartMarker() {
  static const ByteText kMarker(kStartMarker);
  return kMarker;
}

const ByteText& EndMarker() {
  static const ByteText kMarker(kEndMarker);
  return kMarker;
}

ByteText TextBetween(const ByteText& text, const ByteText& startMarker, const ByteText& endMarker) {
  const std::int32_t ls = TextLength(startMarker);
  const std::int32_t p = TextFind(text, startMarker, CaseRule::kIgnoreCase);
  // Without a start marker there is no address. Searching on from p = -1 would present
  // whatever page text precedes an end marker as one.
  if (p < 0) {
    return {};
  }
  const std::int32_t le = TextLength(endMarker);
  // The end marker is searched from p + le, not p + ls: with the fixed markers this start lies
  // inside the start marker's own occurrence, which matters when one quote closes both.
  const std::int32_t q = TextFind(text, endMarker, p + le, CaseRule::kIgnoreCase);
  const auto count = static_cast<std::int64_t>(q) - p - ls;
  if (q < 0 || count < 1) {
    return {};
  }
  return TextMid(text, p + ls, static_cast<std::int32_t>(count));
}

}  // namespace tolvane
