// Extraction from arbitrary HTML: whatever is found is a serialized http(s) address, and the
// answer page carries exactly that address between the markers the desktop program cuts with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/answer_page.h"
#include "extract/extract.h"
#include "resolve/text_between.h"
#include "serialized.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto page = tolvane::resolver::ParseUrl("https://video.example/watch/1?v=2");
  const std::string html(reinterpret_cast<const char*>(data), size);
  const tolvane::resolver::Extraction got = tolvane::resolver::ExtractMedia(html, *page);
  for (const auto& frame : got.frames) tolvane::fuzz::CheckSerialized(frame);
  if (!got.found) return 0;
  tolvane::fuzz::CheckSerialized(got.found->media);
  const std::string answer = tolvane::resolver::AnswerPage(*got.found);
  const tolvane::ByteText cut = tolvane::TextBetween(tolvane::ByteText(answer),
                                                     tolvane::StartMarker(), tolvane::EndMarker());
  if (cut.View() != got.found->media.href) std::abort();
  return 0;
}
