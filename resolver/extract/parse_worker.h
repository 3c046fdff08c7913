// The parse worker's side: the loop that tolvane-resolver-parse runs on the socket the resolver
// hands it, one page at a time, within the limits it sets on itself.
#pragma once

#include <cstddef>

namespace tolvane::resolver {

struct ParseWorkerLimits {
  std::size_t memoryBytes = 0;  ///< the process's address space (RLIMIT_AS) and the parser's
                                ///< budget; 0: none
  unsigned cpuSeconds = 0;      ///< CPU seconds per page (RLIMIT_CPU, moved on per page); 0: none
};

/// Reads pages from `fd` and writes what each names until the stream ends; returns the exit
/// code (0 at the end of the stream, 2 for a malformed request). SIGTERM and SIGINT are
/// ignored: the worker ends with its socket. Memory that runs out ends the
/// process at once with code 3; CPU time that runs out ends it by SIGXCPU.
int RunParseWorker(int fd, const ParseWorkerLimits& limits);

}  // namespace tolvane::resolver
