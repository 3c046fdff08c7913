// TextBetween on arbitrary pages, with the markers spliced in where the input says. Whatever it
// returns must stand in the page right after a start marker and right before an end marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "resolve/text_between.h"

namespace {

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z')
      x -= 32;
    if (y >= 'a' && y <= 'z')
      y -= 32;
    if (x != y)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tolvane::EndMarker;
  using tolvane::StartMarker;
  // Byte 0x01 stands for the start marker and 0x02 for the end marker, so short inputs reach
  // the interesting layouts.
  std::string page;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0x01) {
      page += StartMarker().View();
    } else if (data[i] == 0x02) {
      page += EndMarker().View();
    } else if (data[i] != 0) {
      page += static_cast<char>(data[i]);
    }
  }
  const tolvane::ByteText text(page);
  const tolvane::ByteText got = tolvane::TextBetween(text, StartMarker(), EndMarker());
  if (got.Empty())
    return 0;
  const std::int32_t p = tolvane::TextFind(text, StartMarker(), tolvane::CaseRule::kIgnoreCase);
  if (p < 1)
    std::abort();
  const std::size_t at = static_cast<std::size_t>(p - 1) + StartMarker().Size();
  const std::string_view v = text.View();
  if (v.substr(at, got.Size()) != got.View())
    std::abort();
  if (!FoldEqual(v.substr(at + got.Size(), EndMarker().Size()), EndMarker().View()))
    std::abort();
  return 0;
}
