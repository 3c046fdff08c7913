// The rendering tier's Windows backend under Wine, against the stand-in browser built beside
// this exe (standin_browser.exe; TOLVANE_STANDIN_BROWSER names another): the browser started
// in its job with the DevTools pipe at descriptors 3 and 4, messages framed both ways, a render
// answered, a browser that dies mid-render failing it and the next render starting another, and
// no profile folder left behind. DefaultBrowser's search for msedge.exe on its folders.
#include <windows.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "render/browser.h"
#include "render/browser_pool.h"
#include "render/render.h"
#include "url/url.h"

namespace tolvane::resolver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using render::Clock;

constexpr const char* kMedia = "http://127.0.0.1:9/standin/movie.mp4";

void SetEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
}

std::string Standin() {
  if (const char* named = std::getenv("TOLVANE_STANDIN_BROWSER")) {
    return named;
  }
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (fs::path(self).parent_path() / "standin_browser.exe").string();
}

fs::path TempFolder(const std::string& name) {
  const fs::path folder = fs::temp_directory_path() / ("tolvane-render-win-" + name + "-" +
                                                       std::to_string(GetCurrentProcessId()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// What the stand-in wrote to its log: one line per start and per navigation.
std::vector<std::string> LogLines(const fs::path& log, const std::string& prefix) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line.substr(prefix.size()));
    }
  }
  return lines;
}

// Waits (a bound for giving up, never a timing check) until the log holds `count` lines
// starting with `prefix`.
bool WaitForLog(const fs::path& log, const std::string& prefix, std::size_t count) {
  for (int i = 0; i < 6000; ++i) {
    if (LogLines(log, prefix).size() >= count) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool Running(pid_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    return false;
  }
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

std::string Describe(const RenderResult& result) {
  if (result.found) {
    return "found " + result.found->media.href;
  }
  return std::string(RenderOutcomeName(result.outcome)) + ": " + result.message;
}

class RenderWin : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = TempFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    log_ = folder_ / "standin.log";
    SetEnv("TOLVANE_STANDIN_LOG", log_.string());
    SetEnv("TOLVANE_STANDIN_MEDIA", kMedia);
    SetEnv("TOLVANE_STANDIN_MODE", "answer");
    ASSERT_TRUE(fs::exists(Standin())) << Standin();
  }
  void TearDown() override {
    SetEnv("TOLVANE_STANDIN_LOG", "");
    SetEnv("TOLVANE_STANDIN_MEDIA", "");
    SetEnv("TOLVANE_STANDIN_MODE", "");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  static RenderOptions Options() {
    RenderOptions options;
    options.chromium = Standin();
    options.maxRenders = 1;
    options.renderTimeout = 60s;
    return options;
  }

  static Url Page(const std::string& path) { return *ParseUrl("http://127.0.0.1:9" + path); }

  fs::path folder_;
  fs::path log_;
};

TEST_F(RenderWin, BrowserAnswersCallsFramedBothWays) {
  // Larger than the pipe's buffer both ways: the message crosses in many reads and writes.
  const std::string big(3 * 1024 * 1024, 'x');
  {
    render::Browser browser(Standin(), {"--remote-debugging-pipe"});
    ASSERT_TRUE(browser.Alive());
    ASSERT_GT(browser.Pid(), 0);
    EXPECT_GT(render::ReadBrowserMemory(browser.Pid()).total, 0U);
    struct Case {
      const char* method;
      const char* key;
      const char* value;
    };
    const Case cases[] = {
        {"Browser.getVersion", "product", "StandIn/1.0"},
        {"Target.createBrowserContext", "browserContextId", "C1"},
        {"Target.createTarget", "targetId", "T1"},
        {"Target.attachToTarget", "sessionId", "5e551"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method);
      const render::Reply reply =
          browser.Call(c.method, nlohmann::json::object(), "", Clock::now() + 30s);
      ASSERT_TRUE(reply.ok) << reply.error;
      EXPECT_EQ(reply.result.value(c.key, ""), c.value);
    }
    const render::Reply echoed =
        browser.Call("Tolvane.echo", {{"payload", big}}, "5e551", Clock::now() + 30s);
    ASSERT_TRUE(echoed.ok) << echoed.error;
    EXPECT_EQ(echoed.result.value("payload", ""), big);
    const render::Reply after =
        browser.Call("Browser.getVersion", nlohmann::json::object(), "", Clock::now() + 30s);
    EXPECT_TRUE(after.ok) << after.error;
  }
  const auto started = LogLines(log_, "started ");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_FALSE(fs::exists(started[0])) << "the profile folder outlived its browser";
}

// A browser that stops reading does not hold a call for ever: the write gives up, and the call
// fails as with a browser that is gone.
TEST_F(RenderWin, BrowserThatStopsReadingFailsTheCall) {
  SetEnv("TOLVANE_STANDIN_MODE", "deaf");
  render::Browser browser(Standin(), {"--remote-debugging-pipe"});
  const std::string big(8 * 1024 * 1024, 'x');
  const render::Reply reply =
      browser.Call("Tolvane.echo", {{"payload", big}}, "", Clock::now() + 600s);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "the browser is gone");
}

// The command line reaches the browser argument for argument, however the C runtime splits it
// again: spaces, quotes, backslashes before a quote and at the end, an empty argument, UTF-8.
TEST_F(RenderWin, BrowserGetsItsArgumentsAsGiven) {
  const std::vector<std::string> args = {
      "--plain",    "with space",        "tab\there",     "quote\"inside",
      "trailing\\", "spaced trailing\\", "back\\\"quote", "two\\\\\"quotes",
      "",           "\"whole\"",         "a\\b\\c d",     "\xe8\xa7\x86\xe9\xa2\x91"};
  std::vector<std::string> flags = render::BrowserFlags(4321);
  flags.insert(flags.end(), args.begin(), args.end());
  { render::Browser browser(Standin(), flags); }
  const auto started = LogLines(log_, "started ");
  const auto lines = LogLines(log_, "args ");
  ASSERT_EQ(lines.size(), 1U);
  ASSERT_EQ(started.size(), 1U);
  std::vector<std::string> expected = render::ProfileFlags(started[0]);
  expected.insert(expected.end(), flags.begin(), flags.end());
  EXPECT_EQ(nlohmann::json::parse(lines[0]).get<std::vector<std::string>>(), expected);
}

// The browser inherits the pipe's ends and nothing else of the resolver's inheritable handles.
TEST_F(RenderWin, BrowserInheritsOnlyItsPipe) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const fs::path file = folder_ / "tolvane-standin-probe.txt";
  HANDLE probe = CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherit,
                             CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(probe, INVALID_HANDLE_VALUE);
  SetEnv("TOLVANE_STANDIN_PROBE_HANDLE", std::to_string(reinterpret_cast<std::uintptr_t>(probe)));
  { render::Browser browser(Standin(), {"--remote-debugging-pipe"}); }
  SetEnv("TOLVANE_STANDIN_PROBE_HANDLE", "");
  CloseHandle(probe);
  EXPECT_EQ(LogLines(log_, "probe "), std::vector<std::string>{"absent"});
}

TEST_F(RenderWin, RenderFindsTheAddressTheBrowserReports) {
  auto renderer = MakeRenderer(Options());
  const RenderResult result = renderer->Render(Page("/player.html#t=3"), Clock::now() + 60s);
  ASSERT_EQ(result.outcome, RenderOutcome::kFound) << Describe(result);
  EXPECT_EQ(result.found->media.href, kMedia);
  EXPECT_EQ(result.found->form, "rendered");
  EXPECT_EQ(LogLines(log_, "navigate "),
            std::vector<std::string>{"http://127.0.0.1:9/player.html"});
  ASSERT_TRUE(renderer->BrowserPid());
  const auto started = LogLines(log_, "started ");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_TRUE(fs::exists(started[0]));
  renderer.reset();
  EXPECT_FALSE(fs::exists(started[0])) << "the profile folder outlived its browser";
}

// A browser that ends mid-render (killed from outside, or by its own exit) fails that render
// as a browser failure; the next render starts another browser and is answered.
TEST_F(RenderWin, BrowserEndingMidRenderFailsItAndTheNextStartsAnother) {
  struct Case {
    const char* mode;
    bool killed;
  };
  for (const Case c : {Case{"hang", true}, Case{"exit", false}}) {
    SCOPED_TRACE(c.mode);
    fs::remove(log_);
    SetEnv("TOLVANE_STANDIN_MODE", c.mode);
    auto renderer = MakeRenderer(Options());
    std::optional<RenderResult> failed;
    std::thread render([&] { failed = renderer->Render(Page("/hangs.html"), Clock::now() + 60s); });
    // No ASSERT before the join: the render thread must be joined whatever fails.
    EXPECT_TRUE(WaitForLog(log_, "navigate ", 1));
    const std::optional<pid_t> first = renderer->BrowserPid();
    if (c.killed) {
      HANDLE process =
          first ? OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(*first)) : nullptr;
      EXPECT_NE(process, nullptr);
      if (process != nullptr) {
        EXPECT_TRUE(TerminateProcess(process, 9));
        CloseHandle(process);
      }
    }
    render.join();
    if (first) {
      EXPECT_FALSE(Running(*first)) << "the ended browser's process is still there";
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->outcome, RenderOutcome::kBrowserFailed) << Describe(*failed);

    SetEnv("TOLVANE_STANDIN_MODE", "answer");
    const RenderResult next = renderer->Render(Page("/next.html"), Clock::now() + 60s);
    ASSERT_EQ(next.outcome, RenderOutcome::kFound) << Describe(next);
    EXPECT_EQ(next.found->media.href, kMedia);
    ASSERT_TRUE(renderer->BrowserPid());
    if (first) {
      EXPECT_NE(*renderer->BrowserPid(), *first);
    }
    const auto started = LogLines(log_, "started ");
    ASSERT_EQ(started.size(), 2U);
    EXPECT_FALSE(fs::exists(started[0])) << "the dead browser's profile folder is still there";
    renderer.reset();
    EXPECT_FALSE(fs::exists(started[1])) << "the profile folder outlived its browser";
  }
}

// Past its memory budget the browser's job is ended (or, where the job's own bound holds it
// first, the browser cannot run): the render fails, and nothing of the browser is left.
TEST_F(RenderWin, BrowserPastItsMemoryBudgetIsEnded) {
  SetEnv("TOLVANE_STANDIN_MODE", "hang");
  RenderOptions options = Options();
  options.maxBrowserMemory = 1;
  auto renderer = MakeRenderer(options);
  const RenderResult result = renderer->Render(Page("/player.html"), Clock::now() + 60s);
  EXPECT_EQ(result.outcome, RenderOutcome::kBrowserFailed) << Describe(result);
  // Ended, not given up on: the stand-in would never have answered.
  EXPECT_EQ(result.message.find("in time"), std::string::npos) << result.message;
  renderer.reset();
  for (const std::string& profile : LogLines(log_, "started ")) {
    EXPECT_FALSE(fs::exists(profile)) << "the profile folder outlived its browser";
  }
}

TEST_F(RenderWin, NoSizesForNoBrowser) {
  for (const pid_t pid : {pid_t{0}, pid_t{-1}}) {
    const render::BrowserMemory memory = render::ReadBrowserMemory(pid);
    EXPECT_EQ(memory.total, 0U);
    EXPECT_TRUE(memory.renderers.empty());
  }
}

TEST_F(RenderWin, NoBrowserToStartIsABrowserFailure) {
  RenderOptions options = Options();
  options.chromium = (folder_ / "no-such-browser.exe").string();
  auto renderer = MakeRenderer(options);
  const RenderResult result = renderer->Render(Page("/player.html"), Clock::now() + 30s);
  EXPECT_EQ(result.outcome, RenderOutcome::kBrowserFailed) << Describe(result);
  EXPECT_FALSE(renderer->BrowserPid());
}

// msedge.exe under %ProgramFiles(x86)% first, then %ProgramFiles%; nothing when neither has
// it (Wine's registry has no App Paths key for it).
TEST_F(RenderWin, DefaultBrowserLooksInTheProgramFolders) {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe",
                      0, KEY_READ, &key) == ERROR_SUCCESS) {
      RegCloseKey(key);
      GTEST_SKIP() << "Edge's App Paths key is there: it comes before the folders";
    }
  }
  const fs::path x86 = folder_ / "x86";
  const fs::path native = folder_ / "native";
  const fs::path edge = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
  auto place = [](const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "MZ";
  };
  char* savedX86 = std::getenv("ProgramFiles(x86)");
  char* savedNative = std::getenv("ProgramFiles");
  const std::string keepX86 = savedX86 != nullptr ? savedX86 : "";
  const std::string keepNative = savedNative != nullptr ? savedNative : "";
  SetEnv("ProgramFiles(x86)", x86.string());
  SetEnv("ProgramFiles", native.string());
  EXPECT_EQ(DefaultBrowser(), "");
  place(native / edge);
  EXPECT_EQ(fs::path(DefaultBrowser()), native / edge);
  place(x86 / edge);
  EXPECT_EQ(fs::path(DefaultBrowser()), x86 / edge);
  fs::create_directories(folder_ / "folder" / edge);  // a folder of that name is no program
  SetEnv("ProgramFiles(x86)", (folder_ / "folder").string());
  EXPECT_EQ(fs::path(DefaultBrowser()), native / edge);
  SetEnv("ProgramFiles(x86)", keepX86);
  SetEnv("ProgramFiles", keepNative);
}

}  // namespace
}  // namespace tolvane::resolver
