// The parse worker on Windows: its pipes as standard input and output, the two handles it
// inherited; its memory and CPU limits are the Job Object the resolver put it in, and the CPU
// time is also watched here, as Wine records a Job Object's limits but enforces none.
#include <windows.h>
//
#include <malloc.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "extract/parse_worker_system.h"

namespace tolvane::resolver::detail {
namespace {

// ReadFile and WriteFile take at most a DWORD at once.
DWORD Chunk(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
}

class PipeChannel final : public WorkerChannel {
 public:
  PipeChannel(HANDLE in, HANDLE out) : in_(in), out_(out) {}

  // End of stream (ERROR_BROKEN_PIPE: the resolver closed its end) and errors alike end it.
  bool ReadAll(char* data, std::size_t size) override {
    while (size > 0) {
      DWORD got = 0;
      if (ReadFile(in_, data, Chunk(size), &got, nullptr) == FALSE || got == 0) {
        return false;
      }
      data += got;
      size -= got;
    }
    return true;
  }

  bool WriteAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD sent = 0;
      if (WriteFile(out_, bytes.data(), Chunk(bytes.size()), &sent, nullptr) == FALSE ||
          sent == 0) {
        return false;
      }
      bytes.remove_prefix(sent);
    }
    return true;
  }

 private:
  HANDLE in_;
  HANDLE out_;
};

constexpr int kExitOutOfCpuTime = 4;

// This process's user time in FILETIME's 100 ns.
LONGLONG UserTime() {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user) == FALSE) {
    return 0;
  }
  return (static_cast<LONGLONG>(user.dwHighDateTime) << 32) |
         static_cast<LONGLONG>(user.dwLowDateTime);
}

// The page's end in user time; 0: none.
std::atomic<LONGLONG> gUserTimeLimit{0};

// Looks at the process's user time every tenth of a second and ends it past the page's limit,
// as RLIMIT_CPU's SIGXCPU does on POSIX systems.
void WatchCpuTime() {
  while (true) {
    Sleep(100);
    const LONGLONG limit = gUserTimeLimit.load();
    if (limit != 0 && UserTime() > limit) {
      std::_Exit(kExitOutOfCpuTime);
    }
  }
}

}  // namespace

std::unique_ptr<WorkerChannel> ChannelToResolver() {
  return std::make_unique<PipeChannel>(GetStdHandle(STD_INPUT_HANDLE),
                                       GetStdHandle(STD_OUTPUT_HANDLE));
}

void PrepareWorkerProcess(const ParseWorkerLimits& /*limits*/) {
  // A crash ends the process at once instead of waiting on an error box nobody sees (the Job
  // Object's JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION says the same for unhandled
  // exceptions). Console stop events do not reach it: it runs on a console of its own
  // (CREATE_NO_WINDOW), and ends when the resolver closes its pipe.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

// Each page gets `seconds` more than the process has used so far, as the resolver moves its
// Job Object's per-process user time limit on before each page.
void LimitCpuForNextPage(unsigned seconds) {
  if (seconds == 0) {
    return;
  }
  constexpr LONGLONG kTicksPerSecond = 10'000'000;
  gUserTimeLimit = UserTime() + (static_cast<LONGLONG>(seconds) + 1) * kTicksPerSecond;
  static const bool watching = [] {
    std::thread(&WatchCpuTime).detach();
    return true;
  }();
  static_cast<void>(watching);
}

std::uint64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) == FALSE) {
    return 0;
  }
  return counters.WorkingSetSize;
}

void GiveMemoryBack() {
  _heapmin();
}

}  // namespace tolvane::resolver::detail
