// tolvane-resolver-parse: the resolver's parse worker. The resolver starts a few of these and
// hands each its channel (a stream socket as descriptor 3; on Windows a pipe as standard input
// and one as standard output); a page that is too big, too deep or too slow to
// parse ends only this process.
//   tolvane-resolver-parse [--memory BYTES] [--cpu SECONDS]
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "extract/parse_worker.h"
#include "extract/parse_worker_system.h"

int main(int argc, char** argv) {
  tolvane::resolver::ParseWorkerLimits limits;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    char* end = nullptr;
    const unsigned long long value = std::strtoull(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0') {
      std::fprintf(stderr, "tolvane-resolver-parse: bad value for %s\n", argv[i]);
      return 2;
    }
    if (flag == "--memory") {
      limits.memoryBytes = static_cast<std::size_t>(value);
    } else if (flag == "--cpu") {
      limits.cpuSeconds = static_cast<unsigned>(value);
    } else {
      std::fprintf(stderr, "tolvane-resolver-parse: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: tolvane-resolver-parse [--memory BYTES] [--cpu SECONDS]\n");
    return 2;
  }
  const auto channel = tolvane::resolver::detail::ChannelToResolver();
  return tolvane::resolver::RunParseWorker(*channel, limits);
}
