// What a parse worker writes back, as arbitrary bytes: the resolver reads a reply or refuses
// it, and a reply it reads names only serialized addresses and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extract/parse_protocol.h"
#include "serialized.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::resolver::detail;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto reply = DecodeReply(bytes);
  if (!reply)
    return 0;
  if (reply->extraction.found)
    tolvane::fuzz::CheckSerialized(reply->extraction.found->media);
  for (const auto& frame : reply->extraction.frames)
    tolvane::fuzz::CheckSerialized(frame);
  for (const auto& candidate : reply->extraction.candidates) {
    tolvane::fuzz::CheckSerialized(candidate.media);
  }
  if (reply->extraction.details.thumbnail) {
    tolvane::fuzz::CheckSerialized(*reply->extraction.details.thumbnail);
  }
  const auto again = DecodeReply(EncodeReply(*reply));
  if (!again || EncodeReply(*again) != EncodeReply(*reply))
    std::abort();
  return 0;
}
