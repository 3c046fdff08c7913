// The seam between the service and the page parse: one fetched page in, what it names out,
// within a deadline. The service holds an Extractor and never calls the parser directly, so
// that how a parse is bounded (in this process, or in a worker process with limits of its own)
// is this layer's choice.
#pragma once

#include <chrono>
#include <cstddef>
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

/// How the worker extractor bounds a parse.
struct WorkerOptions {
  /// The worker executable; empty: DefaultParseHelper().
  std::string helper;
  /// Worker processes, started at once: the parses at once; more wait for a free worker (until
  /// their deadline). 0: std::thread::hardware_concurrency(), at most 4.
  std::size_t workers = 0;
  /// A worker's address space (RLIMIT_AS; on Windows its Job Object's process memory) and its
  /// parser's memory: a page that needs more ends its worker and gets kResources. 0: no limit.
  std::size_t memoryBytes = std::size_t{768} << 20;
  /// CPU seconds of one parse (RLIMIT_CPU; on Windows its Job Object's per-process user time):
  /// more ends the worker (kResources). 0: no limit.
  unsigned cpuSeconds = 10;
  /// Wall-clock time of one parse, besides the caller's deadline: then the worker is killed
  /// (kTimeout).
  std::chrono::milliseconds parseTime{10000};
  /// A worker whose resident memory stays above this after a parse is replaced by a fresh one,
  /// which gives the memory of a big page back to the system.
  std::size_t recycleBytes = std::size_t{64} << 20;
};

/// Parses each page in a pool of worker processes (`tolvane-resolver-parse`, started with
/// posix_spawn and a socket each; on Windows CreateProcessW, a pipe pair and a Job Object each)
/// with memory and CPU limits of their own, killed at the deadline: a page that needs too much
/// memory or time, or that crashes the parser, ends only its worker (kResources or kTimeout), and
/// the next parse gets a fresh one. Nothing when the workers cannot be started (no such
/// executable), with the system's reason in `error`.
std::unique_ptr<Extractor> MakeWorkerExtractor(const WorkerOptions& options,
                                               std::string* error = nullptr);

/// `tolvane-resolver-parse` beside the running executable when it is there (the build tree),
/// else in the directory the build was configured to install it to.
std::string DefaultParseHelper();

}  // namespace tolvane::resolver
