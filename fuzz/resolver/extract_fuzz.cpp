// Extraction from arbitrary HTML: whatever is found is a serialized http(s) address, and the
// answer page carries exactly that address between the markers the desktop program cuts with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extract/extract.h"
#include "http/answer_page.h"
#include "resolve/text_between.h"
#include "serialized.h"

// Runs the input as HTML through ExtractMedia under one fixed page address and aborts on the first
// broken rule, which libFuzzer reports as a crash. Frames, details and candidates are checked
// whether or not media was found. Only a found result goes on to AnswerJson and AnswerPage.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Parsed once and reused by later runs; the literal must stay one ParseUrl accepts, because page
  // is dereferenced unchecked.
  static const auto page = tolvane::resolver::ParseUrl("https://video.example/watch/1?v=2");
  const std::string html(reinterpret_cast<const char*>(data), size);
  const tolvane::resolver::Extraction got = tolvane::resolver::ExtractMedia(html, *page);
  for (const auto& frame : got.frames)
    tolvane::fuzz::CheckSerialized(frame);
  const auto& details = got.details;
  if (details.title.size() > tolvane::resolver::kMaxTitleBytes ||
      !tolvane::resolver::IsUtf8(details.title)) {
    std::abort();
  }
  if (details.thumbnail)
    tolvane::fuzz::CheckSerialized(*details.thumbnail);
  // A duration of 0 aborts too, so an unknown length has to be left unset.
  if (details.duration &&
      !(*details.duration > 0 && *details.duration <= tolvane::resolver::kMaxDurationSeconds)) {
    std::abort();
  }
  if (got.candidates.size() > tolvane::resolver::kMaxCandidates)
    std::abort();
  for (const auto& candidate : got.candidates)
    tolvane::fuzz::CheckSerialized(candidate.media);
  // With the check after it, this ties the two fields: found is set exactly when candidates exist,
  // and shares the first one's href.
  if (!got.found) {
    if (!got.candidates.empty())
      std::abort();
    return 0;
  }
  tolvane::fuzz::CheckSerialized(got.found->media);
  if (got.candidates.empty() || got.candidates.front().media.href != got.found->media.href) {
    std::abort();
  }
  const std::string json = tolvane::resolver::AnswerJson("https://video.example/watch/1?v=2",
                                                         *got.found, got.candidates, details);
  if (!tolvane::resolver::IsUtf8(json))
    std::abort();
  const std::string answer = tolvane::resolver::AnswerPage(*got.found);
  const tolvane::ByteText cut =
      tolvane::TextBetween(tolvane::ByteText(answer), tolvane::StartMarker(), tolvane::EndMarker());
  // Compared raw: an "&" written into the page as "&amp;" would abort here.
  if (cut.View() != got.found->media.href)
    std::abort();
  return 0;
}
