// Figures of the rendering tier beside headless Chromium on its own (the floor): one render
// cold and warm (and warm for a late player, a click-to-play poster and an MSE page), answers per
// second with 8 renders at once, and the memory (PSS) of this process and of the browser idle,
// under that load and after it. Prints, asserts nothing.
//
// usage: render_bench CORPUS_ORIGIN_SCRIPT     (run inside in_netns.sh)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "render/browser.h"
#include "render/render.h"

// Not declared by the headers under POSIX, so the program declares it itself; posix_spawn needs it
// to pass this process's environment on.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tolvane::resolver::render::Browser;
using tolvane::resolver::render::Clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy, so the sort leaves the caller's order alone. The middle index is size / 2: 15
// rounds give the 8th smallest, an even count gives the upper of the two middle values, and an
// empty list gives 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// PSS splits each shared page among the processes that map it, so the figures of several processes
// can be added without counting shared memory twice. The result is 0 when the file cannot be
// opened, as for a process that has just exited.
long PssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    // Drops the rest of the line, so that the next word read is the key of the next line.
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

int GroupProcesses(int group) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return 0;
  }
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    // atoi gives 0 for entries such as "meminfo". The pid > 0 test must stay: getpgid(0) means the
    // calling process and would let those names match this process's own group.
    count += pid > 0 && getpgid(pid) == group ? 1 : 0;
  }
  closedir(proc);
  return count;
}

// The PSS of every process in the browser's process group.
long GroupPssKb(int group) {
  long total = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return 0;
  }
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid > 0 && getpgid(pid) == group) {
      // A process that ends between the directory read and this call adds 0.
      total += PssKb(pid);
    }
  }
  closedir(proc);
  return total;
}

// Runs the script under Python for as long as the object lives and learns its port from the first
// line it prints, a JSON object with an "origin" number. It owns the child process and the write
// end of the child's stdin.
struct Origin {
  pid_t pid = -1;
  int input = -1;
  int port = 0;
  explicit Origin(const char* script) {
    int in[2];
    int out[2];
    // With O_CLOEXEC the child inherits only the two ends that dup2 places on its stdin and
    // stdout. A stray copy of the write end of its own stdin would keep it from ever seeing end of
    // file there.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string python = "/usr/bin/python3";
    std::string path = script;
    char* argv[] = {python.data(), path.data(), nullptr};
    posix_spawn(&pid, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here before the read below: with out[1] still open in this
    // process, a script that exits without printing a newline would leave that read waiting for
    // ever.
    close(in[0]);
    close(out[1]);
    input = in[1];
    std::string line;
    char c = 0;
    // Blocks until the script has printed a whole line or closed its stdout, so the port is known
    // before the constructor returns.
    while (read(out[0], &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    close(out[0]);
    port = json::parse(line, nullptr, false).value("origin", 0);
  }
  // Ends the script's stdin first, then asks it to terminate, and waits until it has gone so that
  // no zombie is left.
  ~Origin() {
    close(input);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

// Chromium by itself: a fresh page in a fresh context, Page.navigate until the page's first
// media request is sent.
double FloorMs(Browser& browser, const std::string& page, const std::string& media) {
  // One deadline covers the set-up calls and the wait for the request, so the steps share 15 s
  // rather than getting 15 s each.
  const auto deadline = Clock::now() + 15s;
  const auto context = browser.Call("Target.createBrowserContext", json::object(), "", deadline);
  const std::string contextId = context.result.value("browserContextId", "");
  const auto target =
      browser.Call("Target.createTarget", {{"url", "about:blank"}, {"browserContextId", contextId}},
                   "", deadline);
  const auto attached = browser.Call(
      "Target.attachToTarget",
      {{"targetId", target.result.value("targetId", "")}, {"flatten", true}}, "", deadline);
  const std::string session = attached.result.value("sessionId", "");
  // The listener is in place before network events are switched on and before the navigation, so
  // the media request cannot be reported ahead of it.
  auto inbox = browser.Listen(session);
  browser.Call("Network.enable", json::object(), session, deadline);
  // The clock starts after the context, the target and the session exist, so the figure holds only
  // the navigation and what follows it.
  const auto start = Clock::now();
  browser.Call("Page.navigate", {{"url", page}}, session, deadline);
  // Stays -1 when the events end or the deadline passes without the media request.
  double took = -1;
  while (auto event = inbox->Next(deadline)) {
    // The URL must match exactly, so the requests for the page itself and for its data are passed
    // over.
    if (event->method == "Network.requestWillBeSent" &&
        event->params.value("request", json::object()).value("url", "") == media) {
      took = Ms(Clock::now() - start);
      break;
    }
  }
  browser.Forget(session);
  // Disposing of the context closes its page and drops its cache, so the next round starts fresh
  // in the same browser.
  browser.Call("Target.disposeBrowserContext", {{"browserContextId", contextId}}, "", deadline);
  return took;
}

std::vector<std::string> FloorFlags() {
  std::vector<std::string> flags = {"--headless",     "--remote-debugging-pipe",
                                    "--no-first-run", "--mute-audio",
                                    "--disable-gpu",  "--autoplay-policy=no-user-gesture-required",
                                    "about:blank"};
  // Chromium refuses to start as root with its sandbox on.
  if (geteuid() == 0) {
    flags.insert(flags.begin(), "--no-sandbox");
  }
  return flags;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: render_bench CORPUS_ORIGIN_SCRIPT\n");
    return 2;
  }
  Origin origin(argv[1]);
  if (origin.port == 0) {
    std::fprintf(stderr, "render_bench: the corpus origin did not start\n");
    return 1;
  }
  const std::string base = "http://127.0.0.2:" + std::to_string(origin.port);
  const std::string page = base + "/fetch-json.html";
  const std::string media = base + "/media/fetch.mp4";
  constexpr int kWarmRounds = 15;

  // The floor: Chromium's own time from navigation to the page's first media request.
  {
    // The block ends this browser before the render tier starts its own, so the two do not compete
    // for the machine.
    const auto start = Clock::now();
    Browser browser("/usr/lib/chromium/chromium", FloorFlags());
    // The reply shows that the browser is up and answering. The cold figure is the time up to here
    // plus that of the first page: 300 ms and 120 ms would print as 420.0 ms.
    browser.Call("Browser.getVersion", json::object(), "", Clock::now() + 20s);
    const double cold = Ms(Clock::now() - start) + FloorMs(browser, page, media);
    std::vector<double> warm;
    for (int i = 0; i < kWarmRounds; ++i) {
      // The same pause as between the warm renders below, which keeps the two medians comparable.
      std::this_thread::sleep_for(400ms);
      warm.push_back(FloorMs(browser, page, media));
    }
    std::printf("chromium alone  cold (start + page to first media request): %7.1f ms\n", cold);
    std::printf("chromium alone  warm page to first media request (median of %d): %7.1f ms\n",
                kWarmRounds, Median(warm));
  }

  const tolvane::resolver::AddressPolicy policy({.publicForTests = {"127.0.0.2"}});
  tolvane::resolver::RenderOptions options;
  // Passed by pointer: the policy is declared before the renderer and so is destroyed after it.
  options.policy = &policy;
  // Equal to kThreads below, so each thread of the load run can have a render of its own in
  // progress.
  options.maxRenders = 8;
  options.queueLength = 64;
  auto renderer = tolvane::resolver::MakeRenderer(options);
  const auto url = *tolvane::resolver::ParseUrl(page);
  // Read after the floor's browser has gone and before the first render, as the baseline for the
  // idle figure.
  const long selfIdleBefore = PssKb(getpid());

  auto start = Clock::now();
  auto result = renderer->Render(url, Clock::now() + 20s);
  const double cold = Ms(Clock::now() - start);
  std::vector<double> warm;
  // Warm: the browser runs and is idle when the render comes, as between a service's requests.
  for (int i = 0; i < kWarmRounds; ++i) {
    std::this_thread::sleep_for(400ms);
    start = Clock::now();
    result = renderer->Render(url, Clock::now() + 20s);
    warm.push_back(Ms(Clock::now() - start));
  }
  // Looks at the last warm render only, whereas the pages below are marked if a single one of
  // their five renders misses.
  const bool found = result.outcome == tolvane::resolver::RenderOutcome::kFound;
  std::printf("render tier     cold (browser start + render): %7.1f ms\n", cold);
  std::printf("render tier     warm render (median of %d): %7.1f ms%s\n", kWarmRounds, Median(warm),
              found ? "" : "  (NOT FOUND)");

  // Pages that cost the tier more than the first media request: a main player whose
  // configuration comes late behind a teaser, a poster that must be clicked, an MSE player.
  for (const char* path : {"/teaser-late.html", "/click-poster.html", "/mse-hls.html"}) {
    const auto other = *tolvane::resolver::ParseUrl(base + path);
    std::vector<double> times;
    bool otherFound = true;
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(400ms);
      start = Clock::now();
      // Render stands on the left of && on purpose: after a miss, the other order would skip the
      // remaining renders and time nothing.
      otherFound = renderer->Render(other, Clock::now() + 20s).outcome ==
                       tolvane::resolver::RenderOutcome::kFound &&
                   otherFound;
      times.push_back(Ms(Clock::now() - start));
    }
    std::printf("render tier     warm %-18s (median of 5): %7.1f ms%s\n", path, Median(times),
                otherFound ? "" : "  (NOT FOUND)");
  }

  // The pid serves as the process group in the scans below, which relies on the browser leading a
  // group of its own. It is read once, so a browser started later under another pid would not be
  // counted.
  const int browser = renderer->BrowserPid().value_or(-1);
  std::this_thread::sleep_for(2s);
  std::printf(
      "memory idle     resolver %6ld KiB PSS (before the first render %ld), browser %7ld "
      "KiB PSS in %d processes\n",
      PssKb(getpid()), selfIdleBefore, GroupPssKb(browser), GroupProcesses(browser));

  // 8 renders at once, 80 in all.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  std::atomic<int> answers{0};
  std::atomic<bool> loading{true};
  // Plain longs are enough for the peaks: only the sampler writes them, and they are read after it
  // has been joined.
  long peakSelf = 0;
  long peakBrowser = 0;
  // Samples with a 200 ms pause in between, so a shorter spike can fall between two readings.
  std::thread sampler([&] {
    while (loading) {
      peakSelf = std::max(peakSelf, PssKb(getpid()));
      peakBrowser = std::max(peakBrowser, GroupPssKb(browser));
      std::this_thread::sleep_for(200ms);
    }
  });
  start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        if (renderer->Render(url, Clock::now() + 20s).outcome ==
            tolvane::resolver::RenderOutcome::kFound) {
          ++answers;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Runs from before the first thread starts to the end of the last one. Only found renders count
  // as answers: 80 of them in 4.00 s print as 20.0 answers/s.
  const double seconds = Ms(Clock::now() - start) / 1000;
  // Must come before the join, since the sampler loops until it sees the flag drop.
  loading = false;
  sampler.join();
  std::printf("load            %d answers of %d in %.2f s: %.1f answers/s with %d at once\n",
              answers.load(), kThreads * kPerThread, seconds, answers.load() / seconds, kThreads);
  std::printf("memory load     resolver %6ld KiB PSS peak, browser %7ld KiB PSS peak\n", peakSelf,
              peakBrowser);
  for (const auto wait : {5s, 15s}) {
    // The waits add up: 5 s, then 10 s more, which makes the second line the state 15 s after the
    // load.
    std::this_thread::sleep_for(wait == 5s ? 5s : 10s);
    std::printf(
        "memory after    %2lld s: resolver %6ld KiB PSS, browser %7ld KiB PSS in %d "
        "processes\n",
        static_cast<long long>(wait.count()), PssKb(getpid()), GroupPssKb(browser),
        GroupProcesses(browser));
  }
  return 0;
}
