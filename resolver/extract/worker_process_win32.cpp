// Parse workers on Windows: CreateProcessW with a pair of named pipes (the resolver's ends
// overlapped, for the deadlines), each worker in a Job Object of its own that holds its memory
// and CPU limits and kills it when the resolver lets go of it.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process_win32.h"
#include "extract/worker_process.h"

namespace tolvane::resolver {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

using win32::Handle;
using win32::SystemMessage;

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
    if (!sent_.Valid()) {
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
    if (!received_.Valid()) {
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
  auto requests = win32::MakeChildPipe(L"tolvane-parse", true, &failure);
  if (!requests) {
    return fail("CreateNamedPipe", failure);
  }
  auto replies = win32::MakeChildPipe(L"tolvane-parse", false, &failure);
  if (!replies) {
    return fail("CreateNamedPipe", failure);
  }

  // The limits the worker sets on itself elsewhere: its committed memory for the address
  // space, its user time for the CPU time (moved on per page in BeginPage). Closing the last
  // handle kills it, so a resolver that dies takes its workers along; a crash ends it at once.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.Valid()) {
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
  const win32::InheritOnly attributes({requests->theirs.Get(), replies->theirs.Get()});
  if (attributes.Get() == nullptr) {
    return fail("process attributes", attributes.Failure());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = requests->theirs.Get();
  startup.StartupInfo.hStdOutput = replies->theirs.Get();
  startup.StartupInfo.hStdError = nullptr;
  startup.lpAttributeList = attributes.Get();

  const std::wstring helper = win32::WideFromUtf8(options.helper);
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
