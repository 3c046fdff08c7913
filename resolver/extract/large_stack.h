// Running work that may recurse deeply (the HTML parser's clean-up of deeply nested markup).
#pragma once

#include <cstddef>
#include <functional>

namespace tolvane::resolver {

/// Runs `work` on a new thread with a 512 MiB stack (reserved, not committed) and waits for
/// it; an exception `work` throws is thrown here. Falls back to the calling thread when no
/// such thread can be made.
void RunWithLargeStack(const std::function<void()>& work);

namespace detail {

/// Runs `entry(data)` on a new thread whose stack has `bytes` reserved and only what it uses
/// committed, and waits for it; false when no such thread can be made. One backend per system:
/// large_stack_posix.cpp (pthreads), large_stack_win32.cpp (CreateThread, whose stack size is
/// committed unless it is marked a reservation, as winpthreads leaves it).
bool RunOnThreadWithStack(std::size_t bytes, void (*entry)(void*) noexcept, void* data);

}  // namespace detail

}  // namespace tolvane::resolver
