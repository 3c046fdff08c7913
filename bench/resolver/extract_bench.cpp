// The page parse on hostile page shapes: wall time and peak memory of each, every shape in a
// child process of its own (so that one page's peak does not hide the next one's), killed after
// a time cap. Prints figures, asserts nothing.
//   extract_bench [inprocess|worker] [CAP_SECONDS]
// Then the per-page time of a plain page, in this process and (with "worker") in the pool, and
// eight big pages at once.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "extract/extractor.h"

namespace {

using tolvane::resolver::Extractor;

// Appends whole units, so the text may run past `bytes` by less than one unit, which the reserve
// allows for. "<svg>" at 8 MiB gives 1677722 copies, 2 bytes over. The unit must not be empty, or
// the loop never ends.
std::string Repeat(const std::string& unit, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) {
    text += unit;
  }
  return text;
}

std::string Times(const std::string& unit, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += unit;
  }
  return text;
}

constexpr std::size_t kMiB = 1u << 20;

// Holds a function rather than the text, so a page is built only in the process that parses it and
// does not swell the parent that forks the children.
struct Shape {
  const char* name;
  std::function<std::string()> make;
};

// The position in this list is what the parent hands to a child after --one, and PrintLatency
// takes entry 0 as its plain page, so that entry must stay first.
const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"plain page 20 KB",
       [] {
         // The 20000 is a size in bytes: the paragraph is 32 bytes long, so 625 of them stand
         // between the title and the video.
         return "<title>x</title>" + Repeat("<p>text <a href=/x>link</a></p>\n", 20000) +
                "<video src=/v.mp4></video>";
       }},
      {"<q></x> x80k", [] { return Times("<q></x>", 80000); }},
      {"<svg><style> unclosed + 200k <div>",
       [] { return "<svg><style>" + Times("<div>", 200000); }},
      {"200k nested <div>", [] { return Times("<div>", 200000); }},
      {"8 MiB of <br>", [] { return Repeat("<br>", 8 * kMiB); }},
      {"8 MiB nested <svg>", [] { return Repeat("<svg>", 8 * kMiB); }},
      {"8 MiB <svg><link>", [] { return "<svg>" + Repeat("<link>", 8 * kMiB); }},
      {"8 MiB attribute", [] { return "<div title=\"" + std::string(8 * kMiB, 'a') + "\">"; }},
      {"8 MiB of frames", [] { return Repeat("<iframe src=/f.html></iframe>", 8 * kMiB); }},
      {"1 MiB <p><b a=N> reconstructing",
       [] {
         // A new <p> closes the open one, and the parser then reopens the <b> elements that were
         // never closed: the third paragraph gets a=0 and a=1 again before its own a=2. The tree
         // thus grows with the square of the input. The differing numbers matter, as HTML parsers
         // keep at most three identical formatting elements.
         std::string text;
         for (int i = 0; text.size() < kMiB; ++i) {
           text += "<p><b a=" + std::to_string(i) + ">x";
         }
         return text;
       }},
      {"8 MiB <b a=N> formatting",
       [] {
         // With no paragraphs between them the <b> elements simply nest, and since each has its
         // own attribute value, the parser's list of open formatting elements grows with every
         // tag.
         std::string text;
         for (int i = 0; text.size() < 8 * kMiB; ++i) {
           text += "<b a=" + std::to_string(i) + ">";
         }
         return text;
       }},
  };
  return shapes;
}

// The worker pool exists only in builds that define TOLVANE_BENCH_WORKER, the helper to run.
// Without it, and for any other mode, the caller gets the in-process extractor.
std::unique_ptr<Extractor> MakeExtractor(const std::string& mode) {
#ifdef TOLVANE_BENCH_WORKER
  if (mode == "worker") {
    tolvane::resolver::WorkerOptions options;
    options.helper = TOLVANE_BENCH_WORKER;
    return tolvane::resolver::MakeWorkerExtractor(options);
  }
#endif
  (void)mode;
  return tolvane::resolver::MakeInProcessExtractor();
}

// The child's side of the run: it parses one shape and prints onto the line that main has begun
// with the shape's name. `index` must be below the number of shapes.
int RunOne(const std::string& mode, std::size_t index) {
  const auto page = tolvane::resolver::ParseUrl("https://videos.example/watch/1");
  const std::string html = Shapes()[index].make();
  auto extractor = MakeExtractor(mode);
  // Taken after the page and the extractor are made, so neither is in the figure. The parse has 30
  // s from here, apart from the parent's cap on the whole child.
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      extractor->Extract(html, "text/html", *page, start + std::chrono::seconds(30));
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The two errors are looked at before the extraction, so a parse that ran out of time or
  // resources is not shown as a plain "none".
  const char* what = result.error == tolvane::resolver::ExtractError::kTimeout     ? "timeout"
                     : result.error == tolvane::resolver::ExtractError::kResources ? "resources"
                     : result.extraction.found                                     ? "found"
                                                                                   : "none";
  // No newline: the parent adds the peak and ends the line once it has reaped this process.
  std::printf("%8.1f ms  %-10s", ms, what);
  extractor.reset();
  return 0;
}

// The per-page cost of a plain page, parsed again and again: the median and the 95th
// percentile of 200 parses, after 10 to warm up.
void PrintLatency(const std::string& mode) {
  const auto page = tolvane::resolver::ParseUrl("https://videos.example/watch/1");
  const std::string html = Shapes()[0].make();
  auto extractor = MakeExtractor(mode);
  std::vector<double> times;
  for (int i = 0; i < 210; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto result =
        extractor->Extract(html, "text/html", *page, start + std::chrono::seconds(30));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Failed parses are left out, so there may be fewer than 200 times; the printed count tells
    // how many there are.
    if (i >= 10 && result.error == tolvane::resolver::ExtractError::kNone) {
      times.push_back(ms);
    }
  }
  std::sort(times.begin(), times.end());
  // The indexes below need at least one value. With 200 times the median is times[100] and the
  // 95th percentile times[190]; with a single one both are times[0].
  if (times.empty()) {
    std::printf("plain page, %s: no parse succeeded\n", mode.c_str());
    return;
  }
  std::printf("plain page (%zu bytes), %s: median %.2f ms, p95 %.2f ms over %zu parses\n",
              html.size(), mode.c_str(), times[times.size() / 2], times[times.size() * 95 / 100],
              times.size());
}

// Gives 0 for a process that has gone or has no VmRSS line, so a worker that exits during the scan
// does no harm to the sum.
std::size_t ResidentKb(const std::string& pid) {
  std::FILE* status = std::fopen(("/proc/" + pid + "/status").c_str(), "r");
  if (status == nullptr) {
    return 0;
  }
  char line[256];
  std::size_t kb = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %zu", &kb) == 1) {
      break;
    }
  }
  std::fclose(status);
  return kb;
}

// This process and its children (the workers), resident, in MB.
double ResidentWithChildrenMb() {
  // Resident sizes count shared pages in full for each process, so the sum can exceed the memory
  // really in use. Children of the children are not included.
  std::size_t kb = ResidentKb("self");
  // Each thread's children: a worker is the child of the thread that started it.
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* task = readdir(tasks)) {
      // Skips "." and "..", which are no threads.
      if (task->d_name[0] == '.') {
        continue;
      }
      const std::string list = std::string("/proc/self/task/") + task->d_name + "/children";
      if (std::FILE* children = std::fopen(list.c_str(), "r")) {
        long pid = 0;
        while (std::fscanf(children, "%ld", &pid) == 1) {
          kb += ResidentKb(std::to_string(pid));
        }
        std::fclose(children);
      }
    }
    closedir(tasks);
  }
  return static_cast<double>(kb) / 1024.0;
}

// Eight 8 MiB pages of <br> at once: the peak of this process and its workers, and what stays
// resident a second after.
void PrintConcurrent(const std::string& mode) {
  const auto page = tolvane::resolver::ParseUrl("https://videos.example/watch/1");
  const std::string html = Repeat("<br>", 8 * kMiB);
  auto extractor = MakeExtractor(mode);
  std::atomic<bool> done{false};
  // Written by the sampler alone and read after its join, so it needs no lock.
  double peak = 0;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, ResidentWithChildrenMb());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> parses;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    parses.emplace_back([&] {
      const auto result = extractor->Extract(
          html, "text/html", *page, std::chrono::steady_clock::now() + std::chrono::seconds(120));
      // Only parses that end without an error count as answered; whether a video was found plays
      // no part.
      if (result.error == tolvane::resolver::ExtractError::kNone) {
        ++answered;
      }
    });
  }
  for (auto& parse : parses) {
    parse.join();
  }
  // Worked out before the pause below, so that second is not in the printed time.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The sampler goes on through this second, and the extractor is still alive when the last figure
  // is read, so its workers are part of what stays resident.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Set before the join, which would otherwise wait for ever on the sampler's loop.
  done = true;
  sampler.join();
  std::printf(
      "8 x 8 MiB <br> at once, %s: %d answered in %.1f s, peak %.0f MB, %.0f MB resident after\n",
      mode.c_str(), answered.load(), seconds, peak, ResidentWithChildrenMb());
}

}  // namespace

// Plays two parts: started by hand it forks a child for each shape and reports on it; started by
// itself with --one and an index it parses that shape and exits.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "inprocess";
  // Tested before the cap is read, because --one stands where the cap would be.
  if (argc > 3 && std::string(argv[2]) == "--one") {
    return RunOne(mode, std::strtoul(argv[3], nullptr, 10));
  }
  const int cap = argc > 2 ? std::atoi(argv[2]) : 120;
  std::printf("extractor: %s, cap %d s\n", mode.c_str(), cap);
  for (std::size_t i = 0; i < Shapes().size(); ++i) {
    std::printf("%-38s ", Shapes()[i].name);
    // The child writes to the same stdout, so the name has to be out before it starts or the line
    // would come out in the wrong order.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      const std::string index = std::to_string(i);
      // Runs this same program anew, so the child has the same list of shapes and the index means
      // the same there.
      execl("/proc/self/exe", argv[0], mode.c_str(), "--one", index.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves the stdio buffers copied from the parent
      // unflushed.
      _exit(127);
    }
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    rusage usage{};
    bool killed = false;
    // wait4 gives 0 while the child still runs, so the loop polls it with 5 ms pauses. The call
    // that reaps the child also fills in its exit status and resource usage.
    while (wait4(child, &status, WNOHANG, &usage) == 0) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(cap)) {
        kill(child, SIGKILL);
        killed = true;
        // Waits without WNOHANG this time: the killed child must be reaped for its peak to be
        // known.
        wait4(child, &status, 0, &usage);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fflush(stdout);
    // Tested first, since a child killed at the cap has also died of a signal.
    if (killed) {
      std::printf("over %d s (killed)", cap);
    } else if (WIFSIGNALED(status)) {
      std::printf("died of signal %d", WTERMSIG(status));
    }
    // Linux gives ru_maxrss in KiB: 204800 prints as 200 MB.
    std::printf("  peak %.0f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  // After the shapes: a child's peak counts the image it was forked from.
  PrintLatency("inprocess");
  // The in-process figure is printed in either mode, so a worker run shows both for comparison.
  if (mode != "inprocess") {
    PrintLatency(mode);
  }
  PrintConcurrent(mode);
  return 0;
}
