// The url= rule of the resolver's request target, on any query the desktop program (or anyone
// else) may send.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "http/request_address.h"
#include "serialized.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string query(reinterpret_cast<const char*>(data), size);
  for (const std::string& target : {"/resolve?url=" + query, "/resolve?" + query}) {
    const auto result = tolvane::resolver::RequestAddress(target);
    if (const auto* url = std::get_if<tolvane::resolver::Url>(&result)) {
      tolvane::fuzz::CheckSerialized(*url);
    } else {
      const auto& error = std::get<tolvane::resolver::AddressError>(result);
      if (error.error != tolvane::resolver::ResolveError::kBadAddress &&
          error.error != tolvane::resolver::ResolveError::kTooLong) {
        std::abort();
      }
    }
  }
  return 0;
}
