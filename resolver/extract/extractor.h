// The seam between the service and the page parse: one fetched page in, what it names out,
// within a deadline. The service holds an Extractor and never calls the parser directly, so
// that how a parse is bounded (in this process, or in a worker process with limits of its own)
// is this layer's choice.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "extract/extract.h"
#include "url/url.h"

namespace tolvane::resolver {

enum class ExtractError {
  kNone,
  kTimeout,    ///< the parse did not end by the deadline
  kResources,  ///< the parse ran out of its memory or CPU budget, or its worker died
};

struct ExtractResult {
  ExtractError error = ExtractError::kNone;
  Extraction extraction;  ///< only when `error` is kNone
};

class Extractor {
 public:
  virtual ~Extractor() = default;

  /// Decodes `body` (its charset from `contentType`, a byte order mark or a `<meta>`), parses
  /// it as the page at `page` and extracts its media address or frames (ExtractMedia), by
  /// `deadline`. Safe to call from several threads at once. Never throws.
  virtual ExtractResult Extract(std::string_view body, std::string_view contentType,
                                const Url& page,
                                std::chrono::steady_clock::time_point deadline) = 0;
};

/// Parses on a thread of the calling process with a large stack; the deadline is not enforced.
std::unique_ptr<Extractor> MakeInProcessExtractor();

}  // namespace tolvane::resolver
