#include <winsock2.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>

#include <algorithm>
#include <csignal>

#include "child_process_win32.h"
#include "platform/process.h"

namespace tolvane::resolver {

std::vector<int> HandedListeners() {
  return {};
}

std::optional<int> HandedListenerFamily(int /*fd*/, std::string* why) {
  *why = "no listening sockets are handed over on Windows";
  return std::nullopt;
}

void PrepareListener(std::uintptr_t socket) {
  // Winsock's SO_REUSEADDR would let another program bind the same address and take
  // connections meant for this one; exclusive use refuses it (and Windows lets a listener
  // bind at once while old connections linger anyway).
  const BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&on), sizeof on);
}

// Winsock's sockets count against no per-process limit of descriptors.
std::optional<std::string> RaiseOpenFilesLimit(std::size_t /*connections*/) {
  return std::nullopt;
}

// The C runtime delivers SIGINT and SIGBREAK on a thread of its own, whatever the others do.
void BlockStopSignals() {}

std::vector<int> StopSignals() {
  return {SIGINT, SIGTERM, SIGBREAK};
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGBREAK:
      return "SIGBREAK";
    default:
      return "signal " + std::to_string(signal);
  }
}

std::size_t WriteStderr(const char* bytes, std::size_t size) {
  // Windows keeps a pipe write whole up to the pipe's buffer, which CreatePipe's default makes
  // at least a page.
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (error == nullptr || error == INVALID_HANDLE_VALUE ||
      WriteFile(error, bytes, static_cast<DWORD>(std::min<std::size_t>(size, kWholeStderrWrite)),
                &written, nullptr) == 0) {
    return 0;
  }
  return written;
}

bool CanRun(const std::string& program, std::string* why) {
  const std::wstring wide = win32::WideFromUtf8(program);
  if (wide.empty()) {
    *why = "not a valid file name";
    return false;
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *why = "no such file (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *why = "a folder, not a program";
    return false;
  }
  return true;
}

}  // namespace tolvane::resolver
