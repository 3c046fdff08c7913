// What the parse worker needs of its system, one backend each: parse_worker_posix.cpp and
// parse_worker_win32.cpp.
#pragma once

#include <cstdint>
#include <memory>

#include "extract/parse_protocol.h"
#include "extract/parse_worker.h"

namespace tolvane::resolver::detail {

/// The channel the resolver started this process with (descriptor 3; on Windows its standard
/// input and output, the two pipe handles it inherited).
std::unique_ptr<WorkerChannel> ChannelToResolver();

/// Once, before the first page: stop signals left to the resolver, no core dumps or crash
/// dialogs, and the limits the process sets on itself where the system has it do so.
void PrepareWorkerProcess(const ParseWorkerLimits& limits);

/// Before each page: `seconds` more CPU time than used so far, where the process keeps its own
/// budget (RLIMIT_CPU); nothing where the resolver keeps it.
void LimitCpuForNextPage(unsigned seconds);

/// The process's resident memory, 0 when unknown.
std::uint64_t ResidentBytes();

/// Returns the heap's free memory at its top to the system.
void GiveMemoryBack();

}  // namespace tolvane::resolver::detail
