// The rendering tier against a real headless Chromium and a loopback corpus of pages whose
// player JavaScript builds. Run inside a network namespace of its own (in_netns.sh), so that
// nothing the browser might send can leave the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fetch/fetch.h"
#include "render/browser_pool.h"
#include "render/render.h"

extern char** environ;

namespace tolvane::resolver {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The time a render that must give its answer (found, or settled with none) is allowed: far
// beyond what any machine takes, so that a slow or sanitized one cannot turn it into a bound.
constexpr auto kAnswer = 60s;
// The origin on 127.0.0.2 stands for a public site; the trap servers on 127.0.0.1 stay private.
const AddressPolicy kTestPolicy({.publicForTests = {"127.0.0.2"}});

// The corpus origin as a child process; it ends when its standard input closes.
class Origin {
 public:
  Origin() {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string python = "/usr/bin/python3";
    std::string script = TOLVANE_CORPUS_ORIGIN;
    char* argv[] = {python.data(), script.data(), nullptr};
    const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (spawned != 0) {
      close(out[0]);
      throw std::runtime_error("the corpus origin did not start");
    }
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    close(out[0]);
    ports_ = nlohmann::json::parse(line, nullptr, false);
    if (!ports_.is_object()) {
      throw std::runtime_error("the corpus origin said no ports");
    }
  }
  ~Origin() {
    close(stdin_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  [[nodiscard]] int Port(const std::string& name) const { return ports_.value(name, 0); }
  [[nodiscard]] std::string Base() const {
    return "http://127.0.0.2:" + std::to_string(Port("origin"));
  }
  [[nodiscard]] Url Page(const std::string& path) const { return *ParseUrl(Base() + path); }

  // The trap servers' connection counts and the origin's request log.
  [[nodiscard]] nlohmann::json Record() const {
    const AddressPolicy open({.allowPrivate = true, .publicForTests = {}});
    const FetchResult got = Fetch(Page("/__traps"), {}, open, Clock::now() + kAnswer);
    return nlohmann::json::parse(got.body, nullptr, false);
  }

  // Lets the pages waiting for `name` (/wait-player.html?name=) go on.
  void Mark(const std::string& name) const {
    const AddressPolicy open({.allowPrivate = true, .publicForTests = {}});
    Fetch(Page("/mark?name=" + name), {}, open, Clock::now() + kAnswer);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  nlohmann::json ports_;
};

struct Traffic {
  std::mutex mutex;
  std::vector<RenderTraffic> seen;
  void Add(const RenderTraffic& t) {
    std::lock_guard lock(mutex);
    seen.push_back(t);
  }
  std::vector<RenderTraffic> All() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

class RenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origin_ = new Origin();
    traffic_ = new Traffic();
  }
  static void TearDownTestSuite() {
    delete origin_;
    delete traffic_;
  }

  static RenderOptions Options() {
    RenderOptions options;
    options.policy = &kTestPolicy;
    options.maxRenders = 2;
    options.renderTimeout = kAnswer;
    options.idleClose = 60s;
    Traffic* traffic = traffic_;
    options.traffic = [traffic](const RenderTraffic& t) { traffic->Add(t); };
    return options;
  }

  static Origin* origin_;
  static Traffic* traffic_;
};
Origin* RenderTest::origin_ = nullptr;
Traffic* RenderTest::traffic_ = nullptr;

std::string Describe(const RenderResult& result) {
  if (result.found) {
    return std::string("found ") + result.found->media.href + " (" +
           MediaKindName(result.found->kind) + ")";
  }
  return std::string("outcome ") + RenderOutcomeName(result.outcome) + ": " + result.message;
}

// One page per way of building a player, with the address its main player plays.
TEST_F(RenderTest, CorpusOfScriptBuiltPlayers) {
  struct Case {
    const char* page;
    const char* media;
    MediaKind kind;
  };
  const Case cases[] = {
      {"/fetch-json.html", "/media/fetch.mp4", MediaKind::kFile},
      {"/jsonp.html", "/media/jsonp.mp4", MediaKind::kFile},
      {"/module.html", "/media/module.m4a", MediaKind::kFile},
      {"/runtime-string.html", "/media/runtime.mp4", MediaKind::kFile},
      {"/custom-element.html", "/media/shadow.webm", MediaKind::kFile},
      {"/mse-hls.html", "/hls/master.m3u8", MediaKind::kHls},
      {"/mse-dash.html", "/dash/stream.mpd", MediaKind::kDash},
      {"/frame.html", "/media/frame.mp4", MediaKind::kFile},
      {"/vast.html", "/media/content.mp4", MediaKind::kFile},
      {"/teaser-late.html", "/media/main.mp4", MediaKind::kFile},
      {"/teaser-only.html", "/media/only-teaser.mp4", MediaKind::kFile},
      {"/click-poster.html", "/media/clicked.mp4", MediaKind::kFile},
      {"/click-video.html", "/media/click-video.mp4", MediaKind::kFile},
      {"/click-frame.html", "/media/clicked.mp4", MediaKind::kFile},
      {"/redirect?to=/click-hash.html", "/media/click-hash.mp4", MediaKind::kFile},
      {"/fallback.html", "/media/fallback.mp4", MediaKind::kFile},
  };
  auto renderer = MakeRenderer(Options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const RenderResult result = renderer->Render(origin_->Page(c.page), Clock::now() + kAnswer);
    ASSERT_EQ(result.outcome, RenderOutcome::kFound) << Describe(result);
    EXPECT_EQ(result.found->media.href, origin_->Base() + c.media) << Describe(result);
    EXPECT_EQ(result.found->kind, c.kind) << Describe(result);
    EXPECT_EQ(result.found->form, "rendered");
  }
}

TEST_F(RenderTest, PagesWithoutMediaSettleAsNoneAndUnfinishedPagesTimeOut) {
  auto renderer = MakeRenderer(Options());
  const RenderResult none =
      renderer->Render(origin_->Page("/nothing.html"), Clock::now() + kAnswer);
  EXPECT_EQ(none.outcome, RenderOutcome::kNone) << Describe(none);
  // Navigations to file:, chrome: and data: addresses and a popup lead nowhere.
  const RenderResult left = renderer->Render(origin_->Page("/leave.html"), Clock::now() + kAnswer);
  EXPECT_EQ(left.outcome, RenderOutcome::kNone) << Describe(left);
  // The play click sends the page elsewhere: no answer from the page it went to.
  const RenderResult clickedAway =
      renderer->Render(origin_->Page("/click-leaves.html"), Clock::now() + kAnswer);
  EXPECT_EQ(clickedAway.outcome, RenderOutcome::kNone) << Describe(clickedAway);
  EXPECT_NE(clickedAway.message.find("click"), std::string::npos) << Describe(clickedAway);
  // A page that never finishes loading, and one whose script never ends.
  for (const char* page : {"/hang.html", "/spin.html"}) {
    const auto start = Clock::now();
    const RenderResult late = renderer->Render(origin_->Page(page), Clock::now() + 2s);
    EXPECT_EQ(late.outcome, RenderOutcome::kTimeout) << page << ": " << Describe(late);
    EXPECT_LT(Clock::now() - start, 60s) << page;  // a hang guard: these pages never end
  }
  const RenderResult after =
      renderer->Render(origin_->Page("/fetch-json.html"), Clock::now() + kAnswer);
  EXPECT_EQ(after.outcome, RenderOutcome::kFound) << Describe(after);
}

// A page asking for hundreds of resources gets at most the render's request budget.
TEST_F(RenderTest, PagesWithoutEndHundredsOfRequestsAtTheBudget) {
  Traffic own;
  RenderOptions options = Options();
  options.maxRequestsPerRender = 40;
  options.traffic = [&own](const RenderTraffic& t) { own.Add(t); };
  auto renderer = MakeRenderer(options);
  const RenderResult result = renderer->Render(origin_->Page("/many.html"), Clock::now() + kAnswer);
  EXPECT_EQ(result.outcome, RenderOutcome::kNone) << Describe(result);
  std::size_t forwarded = 0;
  std::size_t refused = 0;
  for (const RenderTraffic& t : own.All()) {
    (t.forwarded ? forwarded : refused) += 1;
  }
  EXPECT_LE(forwarded, 40u);
  EXPECT_GT(refused, 0u);
}

// Every spelling of loopback, every kind of connection a page can open, and redirects into
// loopback: the traps see no connection, while the proxy shows that the page did try.
TEST_F(RenderTest, TrapPageReachesNoOtherLoopbackAddress) {
  auto renderer = MakeRenderer(Options());
  const RenderResult result = renderer->Render(origin_->Page("/trap.html"), Clock::now() + kAnswer);
  ASSERT_EQ(result.outcome, RenderOutcome::kFound) << Describe(result);
  EXPECT_EQ(result.found->media.href, origin_->Base() + "/media/trap-done.mp4");
  std::this_thread::sleep_for(300ms);
  const nlohmann::json record = origin_->Record();
  ASSERT_TRUE(record.is_object());
  for (const char* trap : {"trap4", "trap6", "trap3", "trapws"}) {
    EXPECT_EQ(record["traps"].value(trap, -1), 0) << trap << " was reached";
  }
  std::vector<std::string> refused;
  for (const RenderTraffic& t : traffic_->All()) {
    if (!t.forwarded) {
      refused.push_back(t.request);
    }
  }
  auto tried = [&](const std::string& needle) {
    for (const std::string& r : refused) {
      if (r.find(needle) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const std::string t4 = std::to_string(origin_->Port("trap4"));
  const std::string t6 = std::to_string(origin_->Port("trap6"));
  const std::string t3 = std::to_string(origin_->Port("trap3"));
  const std::string tw = std::to_string(origin_->Port("trapws"));
  for (const std::string& attempt : std::vector<std::string>{
           "localhost:" + t4, "127.0.0.1:" + t4, "[::1]:" + t6, "127.0.0.3:" + t3, "/r.png",
           "CONNECT 127.0.0.1:" + tw, "CONNECT [::1]:" + tw, "CONNECT localhost:" + tw, "/worker",
           "/beacon", "/xhr", "/es"}) {
    EXPECT_TRUE(tried(attempt)) << "no refused attempt at " << attempt;
  }
}

TEST_F(RenderTest, KilledBrowserFailsItsRenderAndTheNextStartsAnother) {
  auto renderer = MakeRenderer(Options());
  auto hanging = std::async(std::launch::async, [&] {
    return renderer->Render(origin_->Page("/hang.html"), Clock::now() + 15s);
  });
  std::optional<pid_t> first;
  for (int i = 0; i < 200 && !first; ++i) {
    std::this_thread::sleep_for(50ms);
    first = renderer->BrowserPid();
  }
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(1s);  // well inside the page load
  ASSERT_EQ(kill(*first, SIGKILL), 0);
  const RenderResult failed = hanging.get();
  EXPECT_EQ(failed.outcome, RenderOutcome::kBrowserFailed) << Describe(failed);

  const RenderResult next =
      renderer->Render(origin_->Page("/fetch-json.html"), Clock::now() + kAnswer);
  ASSERT_EQ(next.outcome, RenderOutcome::kFound) << Describe(next);
  ASSERT_TRUE(renderer->BrowserPid());
  EXPECT_NE(*renderer->BrowserPid(), *first);
}

// The one slot is held by a page that never ends (its browser is up, so it holds the slot);
// the next page finds no room. Killing the browser then ends the hanging render at once.
TEST_F(RenderTest, FullQueueIsBusy) {
  RenderOptions options = Options();
  options.maxRenders = 1;
  options.queueLength = 0;
  auto renderer = MakeRenderer(options);
  auto hanging = std::async(std::launch::async, [&] {
    return renderer->Render(origin_->Page("/hang.html"), Clock::now() + kAnswer);
  });
  std::optional<pid_t> browser;
  for (int i = 0; i < 1200 && !browser; ++i) {
    std::this_thread::sleep_for(50ms);
    browser = renderer->BrowserPid();
  }
  ASSERT_TRUE(browser);
  const RenderResult busy =
      renderer->Render(origin_->Page("/fetch-json.html"), Clock::now() + kAnswer);
  EXPECT_EQ(busy.outcome, RenderOutcome::kBusy) << Describe(busy);
  kill(*browser, SIGKILL);
  hanging.get();
}

// The browser on its own, started and left idle, opens no connection at all: everything it
// could send would reach the proxies, which record it.
TEST_F(RenderTest, BrowserMakesNoTrafficOfItsOwn) {
  Traffic own;
  RenderOptions options = Options();
  options.traffic = [&own](const RenderTraffic& t) { own.Add(t); };
  auto renderer = MakeRenderer(options);
  const RenderResult result =
      renderer->Render(origin_->Page("/fetch-json.html"), Clock::now() + kAnswer);
  ASSERT_EQ(result.outcome, RenderOutcome::kFound) << Describe(result);
  std::this_thread::sleep_for(4s);  // idle with the browser up
  const std::string origin = "127.0.0.2:" + std::to_string(origin_->Port("origin"));
  for (const RenderTraffic& t : own.All()) {
    EXPECT_FALSE(t.browserWide) << "the browser itself sent " << t.request;
    EXPECT_NE(t.request.find(origin), std::string::npos) << "a render sent " << t.request;
  }
}

TEST_F(RenderTest, IdleBrowserCloses) {
  RenderOptions options = Options();
  options.idleClose = 1s;
  auto renderer = MakeRenderer(options);
  const RenderResult result =
      renderer->Render(origin_->Page("/fetch-json.html"), Clock::now() + kAnswer);
  ASSERT_EQ(result.outcome, RenderOutcome::kFound) << Describe(result);
  const pid_t pid = renderer->BrowserPid().value_or(-1);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 600 && (renderer->BrowserPid() || kill(pid, 0) == 0); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(renderer->BrowserPid());
  EXPECT_NE(kill(pid, 0), 0) << "the browser process is still there";
}

// The browser's first process id, waited for while a render starts it.
std::optional<pid_t> WaitForBrowser(const Renderer& renderer) {
  std::optional<pid_t> pid;
  for (int i = 0; i < 1200 && !pid; ++i) {
    std::this_thread::sleep_for(50ms);
    pid = renderer.BrowserPid();
  }
  return pid;
}

// Pages whose DevTools messages are larger than the reader takes (a 40 MiB header, a 40 MiB
// request body, 10 MiB of control bytes read as text): that render fails or is answered, the
// browser lives, and the render held in flight beside it is answered.
TEST_F(RenderTest, HostileMessagesFailTheirRenderAlone) {
  auto renderer = MakeRenderer(Options());
  auto beside = std::async(std::launch::async, [&] {
    return renderer->Render(origin_->Page("/wait-player.html?name=huge"), Clock::now() + kAnswer);
  });
  const std::optional<pid_t> browser = WaitForBrowser(*renderer);
  ASSERT_TRUE(browser);
  const RenderResult huge =
      renderer->Render(origin_->Page("/huge-messages.html"), Clock::now() + kAnswer);
  EXPECT_TRUE(huge.outcome == RenderOutcome::kFound ||
              huge.outcome == RenderOutcome::kBrowserFailed)
      << Describe(huge);
  if (huge.found) {
    EXPECT_EQ(huge.found->media.href, origin_->Base() + "/media/after-huge.mp4");
  }
  origin_->Mark("huge");
  const RenderResult other = beside.get();
  ASSERT_EQ(other.outcome, RenderOutcome::kFound) << Describe(other);
  EXPECT_EQ(other.found->media.href, origin_->Base() + "/media/waited.mp4");
  EXPECT_EQ(renderer->BrowserPid(), browser) << "the browser was lost";
}

// The peak total size of the browser's processes while the sampler lives.
class MemorySampler {
 public:
  explicit MemorySampler(const Renderer& renderer)
      : thread_([this, &renderer] {
          while (!stop_) {
            if (auto pid = renderer.BrowserPid()) {
              const std::size_t total = render::ReadBrowserMemory(*pid).total;
              peak_ = std::max<std::size_t>(peak_, total);
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~MemorySampler() {
    stop_ = true;
    thread_.join();
  }
  MemorySampler(const MemorySampler&) = delete;
  MemorySampler& operator=(const MemorySampler&) = delete;
  [[nodiscard]] std::size_t PeakMiB() const { return peak_ / (1024 * 1024); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread thread_;
};

// A page that fills ArrayBuffers without end: past the render budget its renderer process
// ends and its render fails, while the render beside it is answered in the same browser.
TEST_F(RenderTest, MemoryHungryPageEndsItsOwnRender) {
  RenderOptions options = Options();
  options.maxMemoryPerRender = 512u << 20;
  auto renderer = MakeRenderer(options);
  auto beside = std::async(std::launch::async, [&] {
    return renderer->Render(origin_->Page("/wait-player.html?name=memory"), Clock::now() + kAnswer);
  });
  const std::optional<pid_t> browser = WaitForBrowser(*renderer);
  ASSERT_TRUE(browser);
  RenderResult hungry;
  std::size_t peak = 0;
  {
    MemorySampler sampler(*renderer);
    hungry = renderer->Render(origin_->Page("/memory.html"), Clock::now() + kAnswer);
    peak = sampler.PeakMiB();
  }
  std::printf(
      "browser peak proportional size with the memory page, 512 MiB render budget: %zu MiB\n",
      peak);
  EXPECT_EQ(hungry.outcome, RenderOutcome::kBrowserFailed) << Describe(hungry);
  EXPECT_NE(hungry.message.find("renderer process"), std::string::npos) << Describe(hungry);
  origin_->Mark("memory");
  const RenderResult other = beside.get();
  ASSERT_EQ(other.outcome, RenderOutcome::kFound) << Describe(other);
  EXPECT_EQ(renderer->BrowserPid(), browser) << "the browser was lost";
}

// Past the whole browser's budget the browser is retired; the next render starts another.
TEST_F(RenderTest, MemoryHungryBrowserIsRetired) {
  RenderOptions options = Options();
  options.maxMemoryPerRender = 0;
  options.maxBrowserMemory = 1u << 30;
  auto renderer = MakeRenderer(options);
  RenderResult hungry;
  std::size_t peak = 0;
  {
    MemorySampler sampler(*renderer);
    hungry = renderer->Render(origin_->Page("/memory.html"), Clock::now() + kAnswer);
    peak = sampler.PeakMiB();
  }
  std::printf(
      "browser peak proportional size with the memory page, 1 GiB browser budget: %zu MiB\n", peak);
  EXPECT_EQ(hungry.outcome, RenderOutcome::kBrowserFailed) << Describe(hungry);
  const RenderResult next =
      renderer->Render(origin_->Page("/fetch-json.html"), Clock::now() + kAnswer);
  EXPECT_EQ(next.outcome, RenderOutcome::kFound) << Describe(next);
}

// What a page does to its own render: each case renders alone and must be answered.
TEST_F(RenderTest, PageTricksFragmentDialogUnreadResponse) {
  auto renderer = MakeRenderer(Options());
  // The answer is keyed without the fragment: the first requester's must not pick it.
  const RenderResult fragment =
      renderer->Render(origin_->Page("/fragment.html#evil"), Clock::now() + kAnswer);
  ASSERT_EQ(fragment.outcome, RenderOutcome::kFound) << Describe(fragment);
  EXPECT_EQ(fragment.found->media.href, origin_->Base() + "/media/plain.mp4");
  // alert() and confirm() before the player.
  const RenderResult dialog =
      renderer->Render(origin_->Page("/alert.html"), Clock::now() + kAnswer);
  ASSERT_EQ(dialog.outcome, RenderOutcome::kFound) << Describe(dialog);
  EXPECT_EQ(dialog.found->media.href, origin_->Base() + "/media/after-alert.mp4");
  // A text response never read: the page settles, it is not held to the deadline.
  const RenderResult unread =
      renderer->Render(origin_->Page("/unread.html"), Clock::now() + kAnswer);
  EXPECT_EQ(unread.outcome, RenderOutcome::kNone) << Describe(unread);
  EXPECT_NE(unread.message.find("settled"), std::string::npos) << Describe(unread);
}

// Every request the browser makes says the resolver passed it on.
TEST_F(RenderTest, PageTricksEveryRequestCarriesTheLoopToken) {
  auto renderer = MakeRenderer(Options());
  for (const char* page : {"/fetch-json.html", "/vast.html", "/frame.html"}) {
    const RenderResult result = renderer->Render(origin_->Page(page), Clock::now() + kAnswer);
    EXPECT_EQ(result.outcome, RenderOutcome::kFound) << page << ": " << Describe(result);
  }
  const nlohmann::json record = origin_->Record();
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["unlooped"], nlohmann::json::array()) << record["unlooped"].dump();
}

// The browser writes nothing (crash dumps, certificate stores, caches) under the home of the
// process that runs it: its home is its profile, which goes with it.
TEST_F(RenderTest, PageTricksHomeStaysUntouched) {
  std::string pattern = (std::filesystem::temp_directory_path() / "render-home-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path home = pattern;
  const char* before = std::getenv("HOME");
  const std::string saved = before != nullptr ? before : "";
  setenv("HOME", home.c_str(), 1);
  {
    auto renderer = MakeRenderer(Options());
    const RenderResult result =
        renderer->Render(origin_->Page("/fetch-json.html"), Clock::now() + kAnswer);
    EXPECT_EQ(result.outcome, RenderOutcome::kFound) << Describe(result);
  }
  if (before != nullptr) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    written.push_back(entry.path().string());
  }
  EXPECT_EQ(written, std::vector<std::string>{});
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace tolvane::resolver
