// Stands beside tolvane.exe as tolvane-resolver.exe in the bundled resolver's window test: runs
// the real resolver, tolvane-resolver-real.exe in the same folder, with the command line it was
// given and --allow-private (the test's video page is on loopback, which the real resolver
// refuses otherwise), waits for it and ends with its exit code.
#include <windows.h>

#include <string>

namespace {

// The command line after the program's own name, as CommandLineToArgvW reads the name: up to
// the closing quote when it starts with one, else up to the first space or tab.
std::wstring Arguments() {
  const std::wstring line = GetCommandLineW();
  std::size_t end = 0;
  if (!line.empty() && line[0] == L'"') {
    end = line.find(L'"', 1);
    end = end == std::wstring::npos ? line.size() : end + 1;
  } else {
    end = line.find_first_of(L" \t");
    end = end == std::wstring::npos ? line.size() : end;
  }
  return line.substr(end);
}

}  // namespace

int wmain() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return 1;
  }
  std::wstring folder(self, length);
  folder.resize(folder.find_last_of(L'\\') + 1);
  const std::wstring real = folder + L"tolvane-resolver-real.exe";
  std::wstring command = L"\"" + real + L"\"" + Arguments() + L" --allow-private";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessW(real.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                     nullptr, nullptr, &startup, &process) == 0) {
    return 1;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
