#include "extract/parse_worker.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <new>

#include "extract/charset.h"
#include "extract/extract_common.h"
#include "extract/parse_protocol.h"

// Defined only when the program runs under AddressSanitizer, whose shadow memory takes
// terabytes of address space: no address-space limit fits beside it.
extern "C" void __asan_init() __attribute__((weak));

namespace tolvane::resolver {
namespace {

constexpr int kExitOutOfMemory = 3;
constexpr std::uint64_t kTrimAbove = std::uint64_t{32} << 20;

[[noreturn]] void OutOfMemory() noexcept {
  _exit(kExitOutOfMemory);
}

void LimitAddressSpace(std::size_t bytes) {
  if (bytes == 0 || &__asan_init != nullptr) {
    return;
  }
  const rlimit limit{bytes, bytes};
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    std::perror("tolvane-resolver-parse: setrlimit(RLIMIT_AS)");
  }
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

detail::ParseReply Parse(const detail::ParseRequest& request) {
  detail::ParseReply reply;
  const auto page = ParseUrl(request.page);
  if (!page) {
    reply.status = detail::ParseStatus::kBadRequest;
    return reply;
  }
  try {
    const std::string encoding = DetectEncoding(request.contentType, request.body);
    const std::string html = DecodeToUtf8(request.body, encoding);
    reply.extraction = ExtractMedia(html, *page);
  } catch (const std::bad_alloc&) {
    reply.status = detail::ParseStatus::kResources;
  } catch (const std::exception&) {
    reply.status = detail::ParseStatus::kResources;
  }
  return reply;
}

}  // namespace

int RunParseWorker(int fd, const ParseWorkerLimits& limits) {
  // A stop is the resolver's to order: systemd sends SIGTERM to the whole unit at once, and
  // the parses in flight still owe the requests being drained their answers. The worker ends
  // when the resolver closes its socket.
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  LimitAddressSpace(limits.memoryBytes);
  if (limits.memoryBytes != 0) {
    detail::SetParserMemoryBudget(limits.memoryBytes, &OutOfMemory);
  }
  std::string frame;
  while (true) {
    frame.clear();
    if (!detail::ReadFrame(fd, frame, detail::kMaxRequestBody + 4096)) {
      return 0;  // the resolver closed its end (or stopped)
    }
    const auto request = detail::DecodeRequest(frame);
    if (!request) {
      return 2;
    }
    LimitCpuForNextPage(limits.cpuSeconds);
    detail::ParseReply reply = Parse(*request);
    frame = std::string();
    // After a big page, give the peak back before reporting what stays, so that only a worker
    // whose memory stays high is replaced. Not after every page: the pages trimmed off would
    // be faulted in again by the next parse.
    reply.residentBytes = ResidentBytes();
    if (reply.residentBytes > kTrimAbove) {
      malloc_trim(0);
      reply.residentBytes = ResidentBytes();
    }
    if (!detail::WriteFrame(fd, detail::EncodeReply(reply))) {
      return 0;
    }
    if (reply.status != detail::ParseStatus::kDone) {
      return reply.status == detail::ParseStatus::kBadRequest ? 2 : kExitOutOfMemory;
    }
  }
}

}  // namespace tolvane::resolver
