#include <windows.h>

#include "extract/large_stack.h"

namespace tolvane::resolver::detail {
namespace {

struct Start {
  void (*entry)(void*) noexcept;
  void* data;
};

DWORD WINAPI Run(void* start) noexcept {
  const auto* what = static_cast<const Start*>(start);
  what->entry(what->data);
  return 0;
}

}  // namespace

// The size as a reservation: committed whole, 512 MiB would count against the worker's Job
// Object memory limit from the start, and fail under it.
bool RunOnThreadWithStack(std::size_t bytes, void (*entry)(void*) noexcept, void* data) {
  Start start{entry, data};
  const HANDLE thread =
      CreateThread(nullptr, bytes, &Run, &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    return false;
  }
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}

}  // namespace tolvane::resolver::detail
