/*
 * Runs the whole extraction inside the calling process: the body is decoded to UTF-8 from its
 * detected encoding, then handed to ExtractMedia on a thread with a large stack.
 */
#include <exception>
#include <new>

#include "extract/charset.h"
#include "extract/extractor.h"
#include "extract/large_stack.h"

namespace tolvane::resolver {
namespace {

class InProcessExtractor final : public Extractor {
 public:
  ExtractResult Extract(std::string_view body, std::string_view contentType, const Url& page,
                        std::chrono::steady_clock::time_point /*deadline*/) override {
    ExtractResult result;
    try {
      const std::string encoding = DetectEncoding(contentType, body);
      const std::string html = DecodeToUtf8(body, encoding);
      // Capturing by reference works because the call returns only after the work has ended.
      RunWithLargeStack([&] { result.extraction = ExtractMedia(html, page); });
    } catch (const std::exception&) {
      // Replaces the whole result, so no partial extraction accompanies the error.
      result = ExtractResult{ExtractError::kResources, {}};
    }
    return result;
  }
};

}  // namespace

std::unique_ptr<Extractor> MakeInProcessExtractor() {
  return std::make_unique<InProcessExtractor>();
}

}  // namespace tolvane::resolver
