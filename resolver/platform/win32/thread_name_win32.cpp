#include <windows.h>

#include <string>

#include "platform/thread_name.h"

namespace tolvane::resolver {

void SetCurrentThreadName(std::string_view name) {
  // SetThreadDescription came with Windows 10 1607 and is missing from mingw-w64's headers
  // before version 11, so it is looked up in kernel32 at run time; where it is absent the
  // thread stays unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set == nullptr) {
    return;
  }
  // The resolver's thread names are ASCII.
  const std::wstring wide(name.begin(), name.end());
  set(GetCurrentThread(), wide.c_str());
}

}  // namespace tolvane::resolver
