#include "platform/win32/page_memory_win32.h"

#include <windows.h>
// After windows.h.
#include <psapi.h>

namespace tolvane::win32 {

std::uint64_t ProcessPrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(),
                            reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                            sizeof counters)) {
    return 0;
  }
  // PagefileUsage is the same commit charge on Windows; Wine fills only the fields of the
  // shorter structure and leaves PrivateUsage at 0.
  return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
}

}  // namespace tolvane::win32
