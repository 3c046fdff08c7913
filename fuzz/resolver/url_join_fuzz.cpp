// Joining a reference found in a page with the page's address, and serializing the result.
#include <cstddef>
#include <cstdint>
#include <string>

#include "serialized.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The first line is the base, the rest the reference.
  const std::size_t nl = input.find('\n');
  const std::string baseText = nl == std::string::npos ? "" : input.substr(0, nl);
  const std::string reference = nl == std::string::npos ? input : input.substr(nl + 1);
  auto base = tolvane::resolver::ParseUrl(baseText);
  if (base) {
    tolvane::fuzz::CheckSerialized(*base);
  } else {
    base = tolvane::resolver::ParseUrl("https://example.com/a/b/c.html?q=1#f");
  }
  if (const auto joined = tolvane::resolver::ResolveUrl(*base, reference)) {
    tolvane::fuzz::CheckSerialized(*joined);
  }
  return 0;
}
