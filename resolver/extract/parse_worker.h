// The parse worker's side: the loop that tolvane-resolver-parse runs on the channel the resolver
// hands it, one page at a time, within its limits.
#pragma once

#include <cstddef>

#include "extract/parse_protocol.h"

namespace tolvane::resolver {

struct ParseWorkerLimits {
  std::size_t memoryBytes = 0;  ///< the process's memory (RLIMIT_AS on POSIX, the Job Object's
                                ///< process memory on Windows) and the parser's budget; 0: none
  unsigned cpuSeconds = 0;      ///< CPU seconds per page (RLIMIT_CPU, moved on per page; on
                                ///< Windows the resolver's Job Object keeps it); 0: none
};

/// Reads pages from `channel` and writes what each names until the stream ends; returns the
/// exit code (0 at the end of the stream, 2 for a malformed request). Stop signals are left to
/// the resolver: the worker ends with its channel. Memory that runs out ends the process at
/// once with code 3; CPU time that runs out ends it (SIGXCPU; on Windows its Job Object).
int RunParseWorker(detail::WorkerChannel& channel, const ParseWorkerLimits& limits);

}  // namespace tolvane::resolver
