// The parse worker on POSIX systems: its socket as descriptor 3, rlimits it sets on itself.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "extract/parse_worker_system.h"

// Defined only when the program runs under AddressSanitizer, whose shadow memory takes
// terabytes of address space: no address-space limit fits beside it.
extern "C" void __asan_init() __attribute__((weak));

namespace tolvane::resolver::detail {
namespace {

class SocketChannel final : public WorkerChannel {
 public:
  explicit SocketChannel(int fd) : fd_(fd) {}

  bool ReadAll(char* data, std::size_t size) override {
    while (size > 0) {
      const ssize_t got = recv(fd_, data, size, 0);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return false;
      }
      data += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  bool WriteAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) {
        continue;
      }
      if (sent <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

 private:
  int fd_;
};

void LimitAddressSpace(std::size_t bytes) {
  if (bytes == 0 || &__asan_init != nullptr) {
    return;
  }
  const rlimit limit{bytes, bytes};
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    std::perror("tolvane-resolver-parse: setrlimit(RLIMIT_AS)");
  }
}

}  // namespace

std::unique_ptr<WorkerChannel> ChannelToResolver() {
  constexpr int kSocket = 3;
  return std::make_unique<SocketChannel>(kSocket);
}

void PrepareWorkerProcess(const ParseWorkerLimits& limits) {
  // A stop is the resolver's to order: systemd sends SIGTERM to the whole unit at once, and
  // the parses in flight still owe the requests being drained their answers. The worker ends
  // when the resolver closes its socket.
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  LimitAddressSpace(limits.memoryBytes);
}

// RLIMIT_CPU counts the whole life of the process: each page gets `seconds` more than it has
// used so far.
void LimitCpuForNextPage(unsigned seconds) {
  if (seconds == 0) {
    return;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1);
  rlimit limit{};
  getrlimit(RLIMIT_CPU, &limit);
  limit.rlim_cur = used + seconds;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
  }
  setrlimit(RLIMIT_CPU, &limit);
}

std::uint64_t ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) {
    return 0;
  }
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

void GiveMemoryBack() {
  malloc_trim(0);
}

}  // namespace tolvane::resolver::detail
