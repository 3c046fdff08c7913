#include "platform/win32/resolver_process_win32.h"

#include <winsock2.h>
// mstcpip.h and windows.h after winsock2.h.
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/settings_win32.h"
#include "platform/win32/text_win32.h"

namespace tolvane::win32 {
namespace {

using Clock = std::chrono::steady_clock;

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
    }
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

class UniqueSocket {
 public:
  explicit UniqueSocket(SOCKET s) : s_(s) {}
  ~UniqueSocket() {
    if (s_ != INVALID_SOCKET) {
      closesocket(s_);
    }
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  [[nodiscard]] SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

// True when something accepts a connection on 127.0.0.1:port. Loopback answers a connect at
// once, accepted or refused; the bound only covers a listener whose backlog is full.
bool Answers(std::uint16_t port) {
  const UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (s.get() == INVALID_SOCKET) {
    return false;
  }
  // Windows sends the SYN of a refused connection again before it reports the refusal, a
  // second or two on loopback, where the first refusal is the answer. Systems without the
  // option (before Windows 8, Wine) keep their own retries.
  TCP_INITIAL_RTO_PARAMETERS once{TCP_INITIAL_RTO_UNSPECIFIED_RTT,
                                  TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
  DWORD returned = 0;
  WSAIoctl(s.get(), SIO_TCP_INITIAL_RTO, &once, sizeof once, nullptr, 0, &returned, nullptr,
           nullptr);
  u_long nonBlocking = 1;
  // The macro is an unsigned constant over the top bit of the long the call takes.
  if (ioctlsocket(s.get(), static_cast<long>(FIONBIO), &nonBlocking) != 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  if (WSAGetLastError() != WSAEWOULDBLOCK) {
    return false;
  }
  // Winsock reports a connection that failed among the exceptions, not the writable ones.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s.get(), &writable);
  FD_SET(s.get(), &failed);
  timeval bound{1, 0};
  if (select(0, nullptr, &writable, &failed, &bound) <= 0 || FD_ISSET(s.get(), &failed)) {
    return false;
  }
  int error = 0;
  int size = sizeof error;
  return getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 &&
         error == 0;
}

DWORD MillisUntil(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// The session's start mutex for `port`, owned from Take until it goes. Without a mutex the
// start goes on unguarded: the second resolver then finds the port taken and ends.
class StartMutex {
 public:
  explicit StartMutex(std::uint16_t port)
      : mutex_(CreateMutexW(nullptr, FALSE,
                            (L"Local\\tolvane-resolver-" + std::to_wstring(port)).c_str())) {}
  ~StartMutex() {
    if (owned_) {
      ReleaseMutex(mutex_.get());
    }
  }
  StartMutex(const StartMutex&) = delete;
  StartMutex& operator=(const StartMutex&) = delete;

  // Waits for the mutex until `until` or until `stopped` is set; true once it is this
  // thread's (also when its last owner ended without releasing it).
  bool Take(Clock::time_point until, HANDLE stopped) {
    if (!mutex_) {
      return true;
    }
    const HANDLE waits[] = {mutex_.get(), stopped};
    const DWORD got = WaitForMultipleObjects(2, waits, FALSE, MillisUntil(until));
    owned_ = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED_0;
    return owned_;
  }

 private:
  UniqueHandle mutex_;
  bool owned_ = false;
};

// Starts `commandLine` of `program` detached from this process: no console, its own process
// group, its standard handles on NUL and no other handle of this process, in `folder`.
// Gives the process handle, null when it could not start (and the system's error in `error`).
UniqueHandle StartDetached(const std::wstring& program, std::wstring commandLine,
                           const std::wstring& folder, DWORD& error) {
  constexpr DWORD kFlags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                     OPEN_EXISTING, 0, nullptr));
  HANDLE nulHandle = nul.get();
  // Only the NUL handle is inherited: the attribute list names it alone.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  const bool listed = nulHandle != INVALID_HANDLE_VALUE && size > 0 &&
                      InitializeProcThreadAttributeList(list, 1, 0, &size);
  const bool withNul =
      listed && UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nulHandle,
                                          sizeof nulHandle, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  if (withNul) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nulHandle;
    startup.StartupInfo.hStdOutput = nulHandle;
    startup.StartupInfo.hStdError = nulHandle;
    startup.lpAttributeList = list;
  }
  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, withNul ? TRUE : FALSE,
                     kFlags | (withNul ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
                     folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &process);
  if (listed) {
    DeleteProcThreadAttributeList(list);
  }
  if (!started) {
    error = GetLastError();
    return UniqueHandle(nullptr);
  }
  CloseHandle(process.hThread);
  return UniqueHandle(process.hProcess);
}

}  // namespace

std::wstring QuotedArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each stands for half of itself.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

NativeResolverProcess::NativeResolverProcess(std::wstring program)
    : program_(program.empty() ? ProgramFolder() + L"tolvane-resolver.exe" : std::move(program)) {
  WSADATA data;
  winsock_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

NativeResolverProcess::~NativeResolverProcess() {
  if (winsock_) {
    WSACleanup();
  }
}

bool NativeResolverProcess::EnsureRunning(std::uint16_t port, std::stop_token stop) {
  if (Answers(port)) {
    return true;
  }
  const DWORD attributes = GetFileAttributesW(program_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (!saidMissing_) {
      saidMissing_ = true;
      std::fprintf(stderr, "tolvane: nothing answers on 127.0.0.1:%u and there is no %s to start\n",
                   port, ToGb18030(program_).c_str());
    }
    return false;
  }
  const auto until = Clock::now() + std::chrono::milliseconds(kStartBoundMs);
  const UniqueHandle stopped(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stopped) {
    return false;
  }
  const std::stop_callback wake(stop, [&stopped] { SetEvent(stopped.get()); });
  StartMutex lock(port);
  if (!lock.Take(until, stopped.get())) {
    return Answers(port);
  }
  if (Answers(port)) {
    return true;  // another window started it while this one waited for the mutex
  }
  if (stop.stop_requested()) {
    return false;  // asked to stop as the mutex came free
  }

  const std::wstring listen = L"127.0.0.1:" + std::to_wstring(port);
  const std::wstring commandLine = QuotedArgument(program_) + L" --listen " + listen +
                                   L" --exit-after-idle " + std::to_wstring(kIdleExitSeconds);
  const std::size_t slash = program_.find_last_of(L"\\/");
  const std::wstring folder =
      slash == std::wstring::npos ? std::wstring() : program_.substr(0, slash);
  DWORD error = 0;
  const UniqueHandle process = StartDetached(program_, commandLine, folder, error);
  if (!process) {
    std::fprintf(stderr, "tolvane: could not start %s (error %lu)\n", ToGb18030(program_).c_str(),
                 error);
    return false;
  }
  // The mutex is held until the resolver answers, so that a second window finds it answering.
  const HANDLE waits[] = {process.get(), stopped.get()};
  while (!Answers(port)) {
    const DWORD left = MillisUntil(until);
    if (left == 0) {
      return false;
    }
    const DWORD got = WaitForMultipleObjects(2, waits, FALSE, std::min<DWORD>(left, 25));
    if (got == WAIT_OBJECT_0) {
      std::fprintf(stderr, "tolvane: %s ended before it answered on %s\n",
                   ToGb18030(program_).c_str(), ToGb18030(listen).c_str());
      return Answers(port);
    }
    if (got != WAIT_TIMEOUT) {
      return false;  // stop requested
    }
  }
  return true;
}

}  // namespace tolvane::win32
