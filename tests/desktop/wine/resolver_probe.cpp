// Stands in for tolvane-resolver.exe in the tests of the resolver's start: notes its command
// line, its working directory and whether the handle value TOLVANE_PROBE_HANDLE names is open
// in it ("open" or "closed") in the file TOLVANE_PROBE_LOG names (one line each, UTF-16), then
// answers every connection on --listen 127.0.0.1:PORT with a small page for a few seconds and
// ends. When the port is taken it ends at once with exit code 3.
#include <winsock2.h>
// windows.h after winsock2.h.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr auto kLifetime = std::chrono::seconds(5);

void Note(const std::wstring& line) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"TOLVANE_PROBE_LOG", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    return;
  }
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return;
  }
  const std::wstring text = line + L"\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written,
            nullptr);
  CloseHandle(file);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t folder[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, folder);
  Note(GetCommandLineW());
  Note(std::wstring(folder, n < MAX_PATH ? n : 0));
  wchar_t handle[32];
  const DWORD h = GetEnvironmentVariableW(L"TOLVANE_PROBE_HANDLE", handle, 32);
  DWORD flags = 0;
  const auto value =
      static_cast<std::uintptr_t>(std::wcstoull(h > 0 && h < 32 ? handle : L"0", nullptr, 10));
  Note(value != 0 && GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? L"open"
                                                                                   : L"closed");

  std::wstring where;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wstring(argv[i]) == L"--listen") {
      where = argv[i + 1];
    }
  }
  const std::size_t colon = where.rfind(L':');
  if (colon == std::wstring::npos) {
    return 2;
  }
  const auto port = static_cast<u_short>(std::wcstoul(where.c_str() + colon + 1, nullptr, 10));

  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  BOOL exclusive = TRUE;
  setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    return 3;
  }
  const auto end = std::chrono::steady_clock::now() + kLifetime;
  while (std::chrono::steady_clock::now() < end) {
    WSAPOLLFD ready{listener, POLLRDNORM, 0};
    if (WSAPoll(&ready, 1, 50) <= 0) {
      continue;
    }
    const SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) {
      continue;
    }
    // Whatever was asked: the head is read as far as it came, the answer is the same.
    char head[4096];
    WSAPOLLFD asked{client, POLLRDNORM, 0};
    if (WSAPoll(&asked, 1, 1000) > 0) {
      recv(client, head, sizeof head, 0);
    }
    const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nprobe";
    send(client, answer, sizeof answer - 1, 0);
    shutdown(client, SD_SEND);
    closesocket(client);
  }
  closesocket(listener);
  WSACleanup();
  return 0;
}
