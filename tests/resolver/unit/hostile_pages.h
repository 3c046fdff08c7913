// What the bounded parse's tests share on both systems: the hostile pages they build, the page
// address they parse them for, the workers' options (the real parse helper of the build) and
// the names their tables give a parse's outcome.
#pragma once

#include <cstddef>
#include <string>

#include "extract/extractor.h"
#include "url/url.h"

namespace tolvane::resolver::hostile_pages {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

inline std::string Times(const std::string& unit, std::size_t count) {
  std::string text;
  text.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) {
    text += unit;
  }
  return text;
}

/// `unit` repeated to at least `bytes`.
inline std::string Fill(const std::string& unit, std::size_t bytes) {
  return Times(unit, (bytes + unit.size() - 1) / unit.size());
}

/// The formatting elements a <p> reconstructs, each one more: nodes quadratic in the page, and
/// minutes of parser time unbounded.
inline std::string Reconstructing(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    text += "<p><b a=" + std::to_string(i) + ">x";
  }
  return text;
}

/// Two workers of the build's own parse helper.
inline WorkerOptions TestWorkerOptions() {
  WorkerOptions options;
  options.helper = TOLVANE_PARSE_HELPER;
  options.workers = 2;
  return options;
}

/// How a parse ended, as the tables name it: "timeout", "resources", "found" or "none".
inline const char* Outcome(const ExtractResult& result) {
  switch (result.error) {
    case ExtractError::kTimeout:
      return "timeout";
    case ExtractError::kResources:
      return "resources";
    case ExtractError::kNone:
      break;
  }
  return result.extraction.found ? "found" : "none";
}

inline const Url& Page() {
  static const Url page = *ParseUrl("https://videos.example/watch/1");
  return page;
}

}  // namespace tolvane::resolver::hostile_pages
