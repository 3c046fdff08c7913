// The nesting pre-pass on arbitrary markup: the cut falls inside the page on a tag's "<", and
// the part it keeps is kept whole when it is the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extract/nesting_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  // A small cap, so that short inputs reach it.
  constexpr std::size_t kDepth = 8;
  const std::size_t kept = tolvane::resolver::NestingSafeLength(html, kDepth);
  if (kept > html.size()) std::abort();
  if (kept < html.size()) {
    if (html[kept] != '<') std::abort();
    if (tolvane::resolver::NestingSafeLength(html.substr(0, kept), kDepth) != kept) std::abort();
  }
  return 0;
}
