// The browser on Windows: Microsoft Edge (Chromium) started with CreateProcessW, no console
// window, in a job object that bounds its memory and ends every process it starts when the job
// goes. The DevTools pipe's ends are handed over as the C runtime's descriptors 3 and 4: the
// block STARTUPINFO's cbReserved2/lpReserved2 carry, which the MSVC runtime (msvcrt and the
// UCRT alike) reads at start (a count, one flag byte per descriptor, then the HANDLEs), with
// only those handles inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). Our ends are overlapped
// named pipes, so that a read can be stopped and a write has a deadline as on Linux.
//
// Real Edge is untested here: the build machine's Wine has none, and the Wine tests drive a
// stand-in browser of the tests' own (tests/resolver/windows/standin_browser.cpp) that speaks
// the same pipe. A maintainer on Windows checks it with Edge itself: serve the render corpus on
// loopback (python tests/resolver/render/corpus_origin.py, which prints its ports), then
// `tolvane-resolver.exe resolve --treat-as-public 127.0.0.2 --render always
// http://127.0.0.2:PORT/fetch-json.html` must print the corpus's /media/fetch.mp4 address, and
// no msedge.exe nor tolvane-render-* folder under %TEMP% may be left once it has exited.
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "child_process_win32.h"
#include "platform/random_bytes.h"
#include "render/browser_pool.h"
#include "render/browser_process.h"
#include "render/render.h"

namespace tolvane::resolver {
namespace {

using win32::Handle;
using win32::Utf8FromWide;
using win32::WideFromUtf8;

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The default value of msedge.exe's App Paths key under `root`, unquoted; empty when none.
std::wstring AppPath(HKEY root) {
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  DWORD bytes = 0;
  if (RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, nullptr,
                   &bytes) != ERROR_SUCCESS ||
      bytes < sizeof(wchar_t)) {
    return {};
  }
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, value.data(),
                   &bytes) != ERROR_SUCCESS) {
    return {};
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

std::wstring Environment(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    return {};
  }
  std::wstring value(size, L'\0');
  const DWORD written = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(written < size ? written : 0);
  return value;
}

}  // namespace

std::string DefaultBrowser() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    if (const std::wstring path = AppPath(root); !path.empty() && IsFile(path)) {
      return Utf8FromWide(path);
    }
  }
  for (const wchar_t* folder : {L"ProgramFiles(x86)", L"ProgramFiles"}) {
    const std::wstring base = Environment(folder);
    if (base.empty()) {
      continue;
    }
    const std::wstring path = base + L"\\Microsoft\\Edge\\Application\\msedge.exe";
    if (IsFile(path)) {
      return Utf8FromWide(path);
    }
  }
  return {};
}

}  // namespace tolvane::resolver

namespace tolvane::resolver::render {
namespace {

using Clock = std::chrono::steady_clock;

// A browser that stops reading must not block a render for ever (SO_SNDTIMEO on Linux).
constexpr DWORD kWriteTimeoutMs = 5000;
// How long the end of a killed job's processes is waited for before its profile is removed.
constexpr auto kJobEndWait = std::chrono::seconds(5);

// The MSVC runtime's flags of an open descriptor in the inherited block.
constexpr unsigned char kFopen = 0x01;
constexpr unsigned char kFpipe = 0x08;

[[noreturn]] void Fail(const std::string& what, DWORD error = GetLastError()) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  FillRandomBytes(random.data(), random.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : random) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

std::filesystem::path MakeProfileFolder() {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) {
    throw std::system_error(error, "the temporary folder for the browser's profile is unknown");
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path folder = base / ("tolvane-render-" + RandomHex(6));
    if (std::filesystem::create_directory(folder, error)) {
      return folder;
    }
  }
  throw std::system_error(error,
                          "the browser's profile folder could not be made in " + base.string());
}

// One argument as CommandLineToArgvW and the C runtime split it again.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) {
    line.push_back(L' ');
  }
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped; elsewhere they are plain.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

// Our end (overlapped) and the browser's end (inheritable, plain) of a one-way pipe;
// `toBrowser` says which way the bytes go.
win32::PipeEnds MakePipe(bool toBrowser) {
  DWORD failure = 0;
  auto ends = win32::MakeChildPipe(L"tolvane-render", toBrowser, &failure);
  if (!ends) {
    Fail("the browser's protocol pipe could not be made", failure);
  }
  return std::move(*ends);
}

// The C runtime's inherited descriptors: 0 to 2 left to the standard handles, 3 and 4 the pipe.
std::vector<BYTE> DescriptorBlock(HANDLE readEnd, HANDLE writeEnd) {
  constexpr int kCount = 5;
  const HANDLE handles[kCount] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE,
                                  readEnd, writeEnd};
  const unsigned char flags[kCount] = {0, 0, 0, kFopen | kFpipe, kFopen | kFpipe};
  std::vector<BYTE> block(sizeof(int) + kCount + kCount * sizeof(HANDLE));
  std::memcpy(block.data(), &kCount, sizeof(int));
  std::memcpy(block.data() + sizeof(int), flags, kCount);
  std::memcpy(block.data() + sizeof(int) + kCount, handles, sizeof handles);
  return block;
}

// Waits for an overlapped operation on `handle` until `stop` is set or `timeoutMs` passes,
// cancelling it then; the bytes it moved, or nothing when it failed or was cancelled.
std::optional<DWORD> Finish(HANDLE handle, OVERLAPPED& overlapped, HANDLE stop, DWORD timeoutMs) {
  const HANDLE waits[2] = {overlapped.hEvent, stop};
  const DWORD woke = WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, timeoutMs);
  DWORD moved = 0;
  if (woke != WAIT_OBJECT_0) {
    CancelIoEx(handle, &overlapped);
    GetOverlappedResult(handle, &overlapped, &moved, TRUE);
    return std::nullopt;
  }
  if (!GetOverlappedResult(handle, &overlapped, &moved, FALSE)) {
    return std::nullopt;
  }
  return moved;
}

using QueryProcess = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

// The command line of another process (ntdll's ProcessCommandLineInformation, Windows 8.1 on);
// empty when it cannot be read.
std::wstring CommandLineOf(HANDLE process) {
  static const QueryProcess query = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const FARPROC found =
        ntdll != nullptr ? GetProcAddress(ntdll, "NtQueryInformationProcess") : nullptr;
    // Through the generic function pointer type, which GCC lets stand for any other.
    return reinterpret_cast<QueryProcess>(reinterpret_cast<void (*)()>(found));
  }();
  constexpr int kProcessCommandLineInformation = 60;
  if (query == nullptr) {
    return {};
  }
  std::vector<unsigned char> buffer(64 * 1024);
  ULONG length = 0;
  if (query(process, kProcessCommandLineInformation, buffer.data(),
            static_cast<ULONG>(buffer.size()), &length) < 0) {
    return {};
  }
  UNICODE_STRING text{};
  std::memcpy(&text, buffer.data(), sizeof text);
  const auto* begin = reinterpret_cast<const unsigned char*>(text.Buffer);
  if (begin < buffer.data() + sizeof text || begin + text.Length > buffer.data() + buffer.size()) {
    return {};
  }
  std::wstring line(text.Length / sizeof(wchar_t), L'\0');
  std::memcpy(line.data(), begin, line.size() * sizeof(wchar_t));
  return line;
}

}  // namespace

struct BrowserProcess::State {
  std::filesystem::path profile;
  Handle job;
  Handle process;
  Handle toBrowser;    // ours: the browser reads it on descriptor 3
  Handle fromBrowser;  // ours: the browser writes it on descriptor 4
  Handle readEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Handle writeEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Handle stopReading{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  DWORD pid = 0;
  std::atomic<bool> ended{false};
};

BrowserProcess::BrowserProcess(const std::string& executable, const std::vector<std::string>& args,
                               std::size_t memoryLimit)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (!s.readEvent.Valid() || !s.writeEvent.Valid() || !s.stopReading.Valid()) {
    Fail("the browser's pipe events could not be made");
  }
  s.profile = MakeProfileFolder();
  try {
    auto [toBrowser, browserReads] = MakePipe(true);
    auto [fromBrowser, browserWrites] = MakePipe(false);
    s.toBrowser = std::move(toBrowser);
    s.fromBrowser = std::move(fromBrowser);

    s.job.Reset(CreateJobObjectW(nullptr, nullptr));
    if (!s.job.Valid()) {
      Fail("the browser's job object could not be made");
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (memoryLimit > 0) {
      limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_JOB_MEMORY;
      limits.JobMemoryLimit = memoryLimit;
    }
    if (!SetInformationJobObject(s.job.Get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
      Fail("the browser's job object could not be limited");
    }

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr));
    if (!nul.Valid()) {
      Fail("the null device could not be opened for the browser");
    }
    Handle log;
    if (std::getenv("TOLVANE_RENDER_BROWSER_LOG") != nullptr) {
      HANDLE duplicate = nullptr;
      if (DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(),
                          &duplicate, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        log.Reset(duplicate);
      }
    }
    std::vector<HANDLE> inherited = {nul.Get(), browserReads.Get(), browserWrites.Get()};
    if (log.Valid()) {
      inherited.push_back(log.Get());
    }

    const win32::InheritOnly list(std::move(inherited));
    if (list.Get() == nullptr) {
      Fail("the browser's inherited handles could not be listed", list.Failure());
    }

    std::vector<BYTE> block = DescriptorBlock(browserReads.Get(), browserWrites.Get());
    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = nul.Get();
    start.StartupInfo.hStdOutput = nul.Get();
    start.StartupInfo.hStdError = log.Valid() ? log.Get() : nul.Get();
    start.StartupInfo.cbReserved2 = static_cast<WORD>(block.size());
    start.StartupInfo.lpReserved2 = block.data();
    start.lpAttributeList = list.Get();

    const std::wstring program = WideFromUtf8(executable);
    std::wstring line;
    AppendQuoted(line, program);
    for (const std::string& flag : ProfileFlags(s.profile)) {
      AppendQuoted(line, WideFromUtf8(flag));
    }
    for (const std::string& arg : args) {
      AppendQuoted(line, WideFromUtf8(arg));
    }
    PROCESS_INFORMATION started{};
    // Suspended until it is in the job: nothing it starts may escape the job.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &start.StartupInfo, &started)) {
      Fail("the browser " + executable + " could not be started");
    }
    s.process.Reset(started.hProcess);
    Handle thread(started.hThread);
    s.pid = started.dwProcessId;
    if (!AssignProcessToJobObject(s.job.Get(), s.process.Get())) {
      const DWORD error = GetLastError();
      TerminateProcess(s.process.Get(), 1);
      WaitForSingleObject(s.process.Get(), INFINITE);
      Fail("the browser could not be put in its job object", error);
    }
    ResumeThread(thread.Get());
    // The browser's ends are its own now: when it is gone, our reads see the pipe end.
  } catch (...) {
    state_->job.Reset();
    std::error_code ignored;
    std::filesystem::remove_all(s.profile, ignored);
    throw;
  }
}

BrowserProcess::~BrowserProcess() {
  End(Clock::now());
  state_->toBrowser.Reset();
  state_->fromBrowser.Reset();
  // A file the browser held open may stay locked a moment after its process ends.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code error;
    std::filesystem::remove_all(state_->profile, error);
    if (!error || !std::filesystem::exists(state_->profile, error)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool BrowserProcess::Write(std::string_view bytes) {
  State& s = *state_;
  while (!bytes.empty()) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = s.writeEvent.Get();
    ResetEvent(overlapped.hEvent);
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!WriteFile(s.toBrowser.Get(), bytes.data(), size, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    const std::optional<DWORD> written =
        Finish(s.toBrowser.Get(), overlapped, nullptr, kWriteTimeoutMs);
    if (!written || *written == 0) {
      return false;
    }
    bytes.remove_prefix(*written);
  }
  return true;
}

std::size_t BrowserProcess::Read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (WaitForSingleObject(s.stopReading.Get(), 0) == WAIT_OBJECT_0) {
    return 0;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = s.readEvent.Get();
  ResetEvent(overlapped.hEvent);
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
  if (!ReadFile(s.fromBrowser.Get(), buffer, wanted, nullptr, &overlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    return 0;  // ERROR_BROKEN_PIPE: the browser's end is closed
  }
  return Finish(s.fromBrowser.Get(), overlapped, s.stopReading.Get(), INFINITE).value_or(0);
}

void BrowserProcess::StopReading() {
  SetEvent(state_->stopReading.Get());
}

void BrowserProcess::End(Clock::time_point deadline) {
  State& s = *state_;
  if (!s.process.Valid() || s.ended.exchange(true)) {
    return;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  WaitForSingleObject(s.process.Get(), static_cast<DWORD>(std::max<long long>(left.count(), 0)));
  // The renderer and helper processes left behind go with the job.
  TerminateJobObject(s.job.Get(), 1);
  TerminateProcess(s.process.Get(), 1);  // should the job have failed to end it
  WaitForSingleObject(s.process.Get(), INFINITE);
  const auto until = Clock::now() + kJobEndWait;
  while (Clock::now() < until) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(s.job.Get(), JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr) ||
        accounting.ActiveProcesses == 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BrowserProcess::Kill() {
  if (state_->job.Valid() && !state_->ended) {
    TerminateJobObject(state_->job.Get(), 1);
  }
}

pid_t BrowserProcess::Pid() const {
  return state_->process.Valid() ? static_cast<pid_t>(state_->pid) : -1;
}

// Edge keeps its sandbox on Windows whoever runs it.
bool BrowserNeedsNoSandbox() {
  return false;
}

void EndProcess(pid_t pid) {
  Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (process.Valid()) {
    TerminateProcess(process.Get(), 1);
  }
}

// The browser's process and those it started (and they in turn), from one snapshot of the
// process table; each counted by its private bytes. A renderer is known by its command line
// (which Wine does not give: there, no process counts as a renderer).
BrowserMemory ReadBrowserMemory(pid_t group) {
  BrowserMemory memory;
  if (group <= 0) {
    return memory;
  }
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.Valid()) {
    return memory;
  }
  std::multimap<DWORD, DWORD> children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more;
       more = Process32NextW(snapshot.Get(), &entry)) {
    if (entry.th32ProcessID != entry.th32ParentProcessID) {
      children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
    }
  }
  std::set<DWORD> family{static_cast<DWORD>(group)};
  std::vector<DWORD> todo{static_cast<DWORD>(group)};
  while (!todo.empty()) {
    const DWORD parent = todo.back();
    todo.pop_back();
    const auto [begin, end] = children.equal_range(parent);
    for (auto child = begin; child != end; ++child) {
      if (family.insert(child->second).second) {
        todo.push_back(child->second);
      }
    }
  }
  for (const DWORD pid : family) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.Valid()) {
      continue;
    }
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(process.Get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
      continue;
    }
    // The commit charge (PagefileUsage, the same count on Windows) where PrivateUsage is left 0,
    // as Wine leaves it; the working set where neither is kept.
    std::size_t bytes = counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
    if (bytes == 0) {
      bytes = counters.WorkingSetSize;
    }
    memory.total += bytes;
    if (CommandLineOf(process.Get()).find(L"--type=renderer") != std::wstring::npos) {
      memory.renderers.emplace_back(static_cast<pid_t>(pid), bytes);
      memory.largestRenderer = std::max(memory.largestRenderer, bytes);
    }
  }
  return memory;
}

}  // namespace tolvane::resolver::render
