// Parse workers on Windows: CreateProcessW with a pair of named pipes (the resolver's ends
// overlapped, for the deadlines), each worker in a Job Object of its own that holds its memory
// and CPU limits and kills it when the resolver lets go of it.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "extract/worker_process.h"
#include "platform/random_bytes.h"

namespace tolvane::resolver {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr)
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Handle& operator=(Handle&&) = delete;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  [[nodiscard]] HANDLE Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Reset() {
    if (handle_ != nullptr) {
      CloseHandle(handle_);
      handle_ = nullptr;
    }
  }

 private:
  HANDLE handle_;
};

std::string SystemMessage(DWORD code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message =
      length > 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) {
    return {};
  }
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), size);
  return wide;
}

// A pipe name no other process can guess ahead of us, so that none can take our end first
// (FILE_FIRST_PIPE_INSTANCE refuses a name that exists).
std::wstring PipeName(const wchar_t* direction) {
  static std::atomic<unsigned> counter{0};
  unsigned char random[8];
  FillRandomBytes(random, sizeof random);
  std::wstring name = L"\\\\.\\pipe\\tolvane-parse-" + std::to_wstring(GetCurrentProcessId()) +
                      L"-" + std::to_wstring(counter++) + L"-";
  for (const unsigned char byte : random) {
    constexpr wchar_t kDigits[] = L"0123456789abcdef";
    name += kDigits[byte >> 4];
    name += kDigits[byte & 0xF];
  }
  return name + L"-" + direction;
}

int WaitMillis(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
}

// ReadFile and WriteFile take at most a DWORD at once.
DWORD Chunk(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
}

// One overlapped read or write on `pipe`, waited for until `deadline`: then cancelled.
IoResult Transfer(HANDLE pipe, HANDLE event, bool writing, char* data, DWORD size,
                  Clock::time_point deadline, DWORD& done) {
  done = 0;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  const BOOL finished = writing ? WriteFile(pipe, data, size, nullptr, &overlapped)
                                : ReadFile(pipe, data, size, nullptr, &overlapped);
  if (finished == FALSE && GetLastError() != ERROR_IO_PENDING) {
    return IoResult::kFailed;  // ERROR_BROKEN_PIPE, ERROR_NO_DATA: the worker died
  }
  while (true) {
    const DWORD waited = WaitForSingleObject(event, static_cast<DWORD>(WaitMillis(deadline)));
    if (waited == WAIT_OBJECT_0) {
      break;
    }
    if (waited != WAIT_TIMEOUT || Clock::now() >= deadline) {
      CancelIoEx(pipe, &overlapped);
      GetOverlappedResult(pipe, &overlapped, &done, TRUE);
      return waited == WAIT_TIMEOUT ? IoResult::kTimedOut : IoResult::kFailed;
    }
  }
  if (GetOverlappedResult(pipe, &overlapped, &done, FALSE) == FALSE || done == 0) {
    return IoResult::kFailed;
  }
  return IoResult::kDone;
}

class Win32Worker final : public WorkerProcess {
 public:
  Win32Worker(Handle job, Handle process, Handle requests, Handle replies,
              JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits, unsigned cpuSeconds)
      : job_(std::move(job)),
        process_(std::move(process)),
        requests_(std::move(requests)),
        replies_(std::move(replies)),
        sent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        received_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        limits_(limits),
        cpuSeconds_(cpuSeconds) {}

  ~Win32Worker() override {
    requests_.Reset();
    replies_.Reset();
    TerminateJobObject(job_.Get(), 1);
    WaitForSingleObject(process_.Get(), INFINITE);
  }
  Win32Worker(const Win32Worker&) = delete;
  Win32Worker& operator=(const Win32Worker&) = delete;

  bool Alive() override { return WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT; }

  // A Job Object's per-process user time counts the whole life of the process, as RLIMIT_CPU
  // does: each page gets `cpuSeconds` more than used so far.
  void BeginPage() override {
    if (cpuSeconds_ == 0) {
      return;
    }
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (GetProcessTimes(process_.Get(), &created, &exited, &kernel, &user) == FALSE) {
      return;
    }
    const auto used = (static_cast<LONGLONG>(user.dwHighDateTime) << 32) |
                      static_cast<LONGLONG>(user.dwLowDateTime);
    constexpr LONGLONG kTicksPerSecond = 10'000'000;  // FILETIME counts 100 ns
    limits_.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart =
        used + (static_cast<LONGLONG>(cpuSeconds_) + 1) * kTicksPerSecond;
    SetInformationJobObject(job_.Get(), JobObjectExtendedLimitInformation, &limits_,
                            sizeof limits_);
  }

  IoResult SendBy(std::string_view bytes, Clock::time_point deadline) override {
    if (!sent_) {
      return IoResult::kFailed;
    }
    while (!bytes.empty()) {
      DWORD done = 0;
      // WriteFile does not write through its buffer; the cast only meets its signature.
      const IoResult result =
          Transfer(requests_.Get(), sent_.Get(), true, const_cast<char*>(bytes.data()),
                   Chunk(bytes.size()), deadline, done);
      if (result != IoResult::kDone) {
        return result;
      }
      bytes.remove_prefix(done);
    }
    return IoResult::kDone;
  }

  IoResult ReceiveBy(char* data, std::size_t size, Clock::time_point deadline) override {
    if (!received_) {
      return IoResult::kFailed;
    }
    while (size > 0) {
      DWORD done = 0;
      const IoResult result =
          Transfer(replies_.Get(), received_.Get(), false, data, Chunk(size), deadline, done);
      if (result != IoResult::kDone) {
        return result;
      }
      data += done;
      size -= done;
    }
    return IoResult::kDone;
  }

 private:
  Handle job_;
  Handle process_;
  Handle requests_;  ///< the resolver's end of the pipe the worker reads pages from
  Handle replies_;   ///< the resolver's end of the pipe the worker writes replies to
  Handle sent_;
  Handle received_;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits_;
  unsigned cpuSeconds_;
};

// PROC_THREAD_ATTRIBUTE_LIST's storage, deleted with its owner.
class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (size == 0 || InitializeProcThreadAttributeList(list_, count, 0, &size) == FALSE) {
      list_ = nullptr;
    }
  }
  ~AttributeList() {
    if (list_ != nullptr) {
      DeleteProcThreadAttributeList(list_);
    }
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The resolver's end of one pipe (overlapped) and the worker's (inheritable, blocking).
struct PipeEnds {
  Handle ours;
  Handle theirs;
};

std::optional<PipeEnds> MakePipe(bool toWorker, DWORD& failure) {
  const std::wstring name = PipeName(toWorker ? L"in" : L"out");
  Handle ours(
      CreateNamedPipeW(name.c_str(),
                       (toWorker ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                           FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, 1 << 16, 1 << 16, 0, nullptr));
  if (!ours) {
    failure = GetLastError();
    return std::nullopt;
  }
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle theirs(CreateFileW(name.c_str(), toWorker ? GENERIC_READ : GENERIC_WRITE, 0, &inherited,
                            OPEN_EXISTING, 0, nullptr));
  if (!theirs) {
    failure = GetLastError();
    return std::nullopt;
  }
  return PipeEnds{std::move(ours), std::move(theirs)};
}

}  // namespace

std::unique_ptr<WorkerProcess> WorkerProcess::Start(const WorkerOptions& options,
                                                    std::string* error) {
  const auto fail = [error](const std::string& what, DWORD code) {
    if (error != nullptr) {
      *error = what + ": " + SystemMessage(code);
    }
    return nullptr;
  };
  DWORD failure = 0;
  auto requests = MakePipe(true, failure);
  if (!requests) {
    return fail("CreateNamedPipe", failure);
  }
  auto replies = MakePipe(false, failure);
  if (!replies) {
    return fail("CreateNamedPipe", failure);
  }

  // The limits the worker sets on itself elsewhere: its committed memory for the address
  // space, its user time for the CPU time (moved on per page in BeginPage). Closing the last
  // handle kills it, so a resolver that dies takes its workers along; a crash ends it at once.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    return fail("CreateJobObject", GetLastError());
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (options.memoryBytes != 0) {
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.ProcessMemoryLimit = options.memoryBytes;
  }
  if (options.cpuSeconds != 0) {
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_TIME;
    limits.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart =
        (static_cast<LONGLONG>(options.cpuSeconds) + 1) * 10'000'000;
  }
  if (SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof limits) == FALSE) {
    return fail("SetInformationJobObject", GetLastError());
  }

  // The worker inherits its two pipe ends as standard input and output, and nothing else of
  // the resolver's: the handle list limits inheritance to them, whatever else is inheritable.
  AttributeList attributes(1);
  HANDLE inherit[] = {requests->theirs.Get(), replies->theirs.Get()};
  if (attributes.Get() == nullptr ||
      UpdateProcThreadAttribute(attributes.Get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                sizeof inherit, nullptr, nullptr) == FALSE) {
    return fail("process attributes", GetLastError());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = requests->theirs.Get();
  startup.StartupInfo.hStdOutput = replies->theirs.Get();
  startup.StartupInfo.hStdError = nullptr;
  startup.lpAttributeList = attributes.Get();

  const std::wstring helper = Wide(options.helper);
  if (helper.empty()) {
    return fail(options.helper, ERROR_INVALID_NAME);
  }
  std::wstring command = L"\"" + helper + L"\" --memory " + std::to_wstring(options.memoryBytes) +
                         L" --cpu " + std::to_wstring(options.cpuSeconds);
  PROCESS_INFORMATION created{};
  // Suspended until it is in its job, so that it never runs outside its limits.
  if (CreateProcessW(helper.c_str(), command.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                     nullptr, &startup.StartupInfo, &created) == FALSE) {
    return fail(options.helper, GetLastError());
  }
  Handle process(created.hProcess);
  const Handle thread(created.hThread);
  if (AssignProcessToJobObject(job.Get(), process.Get()) == FALSE) {
    const DWORD code = GetLastError();
    TerminateProcess(process.Get(), 1);
    WaitForSingleObject(process.Get(), INFINITE);
    return fail("AssignProcessToJobObject", code);
  }
  ResumeThread(thread.Get());
  // Only the worker holds its ends now: when it dies, the resolver's reads and writes break.
  requests->theirs.Reset();
  replies->theirs.Reset();
  return std::make_unique<Win32Worker>(std::move(job), std::move(process),
                                       std::move(requests->ours), std::move(replies->ours), limits,
                                       options.cpuSeconds);
}

}  // namespace detail

std::string DefaultParseHelper() {
  // Beside the executable in the build tree; installed, in the program directory the build
  // was configured with (TOLVANE_PARSE_HELPER_DIR).
  const std::filesystem::path installed =
      std::filesystem::path(TOLVANE_PARSE_HELPER_DIR) / "tolvane-resolver-parse.exe";
  std::wstring self(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length == 0) {
      self.clear();
      break;
    }
    if (length < self.size()) {
      self.resize(length);
      break;
    }
    self.resize(self.size() * 2);
  }
  const auto utf8 = [](const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  };
  if (!self.empty()) {
    const auto beside = std::filesystem::path(self).parent_path() / "tolvane-resolver-parse.exe";
    std::error_code error;
    if (std::filesystem::is_regular_file(beside, error)) {
      return utf8(beside);
    }
  }
  return utf8(installed);
}

}  // namespace tolvane::resolver
