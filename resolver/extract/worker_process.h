// A parse worker process as the resolver holds it: started with its limits, reached through
// its channel, killed with the object. One backend per system: worker_process_posix.cpp
// (posix_spawn, a socket pair, rlimits the worker sets on itself) and worker_process_win32.cpp
// (CreateProcessW, a pipe pair, a Job Object the resolver sets).
#pragma once

#include <memory>
#include <string>

#include "extract/extractor.h"
#include "extract/parse_protocol.h"

namespace tolvane::resolver::detail {

class WorkerProcess : public ResolverChannel {
 public:
  /// Nothing when it cannot start, with the system's reason in `error`.
  static std::unique_ptr<WorkerProcess> Start(const WorkerOptions& options,
                                              std::string* error = nullptr);

  /// False when the process has ended since its last page (killed from outside, say).
  virtual bool Alive() = 0;
  /// Before each page is sent: where the resolver keeps a worker's CPU budget, it gives the
  /// next page its seconds here.
  virtual void BeginPage() = 0;
};

}  // namespace tolvane::resolver::detail
