// The bounded parse on Windows: workers started with CreateProcessW, each in a Job Object,
// reached over a pipe pair. A page gets its answer from a worker; a worker that runs out of
// memory, is killed mid-parse or hangs costs only its page, and the next page gets a new one.
#include <windows.h>
//
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "../unit/hostile_pages.h"
#include "extract/extractor.h"

namespace tolvane::resolver {
namespace {

using Clock = std::chrono::steady_clock;
using hostile_pages::Fill;
using hostile_pages::kMiB;
using hostile_pages::Outcome;
using hostile_pages::Page;
using hostile_pages::Reconstructing;
using std::chrono::seconds;

// This process's children that are parse workers.
std::set<DWORD> Children() {
  std::set<DWORD> children;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return children;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more != FALSE;
       more = Process32NextW(snapshot, &entry)) {
    // The parent's id alone is not enough: it may be the id of an ended process that started
    // another program (explorer.exe, say) and has since been given to this one.
    if (entry.th32ParentProcessID == GetCurrentProcessId() &&
        _wcsicmp(entry.szExeFile, L"tolvane-resolver-parse.exe") == 0) {
      children.insert(entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  return children;
}

void Kill(DWORD pid) {
  const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process != nullptr) {
    TerminateProcess(process, 9);
    WaitForSingleObject(process, 30000);
    CloseHandle(process);
  }
}

TEST(WorkerExtractorWindows, AWorkerParsesThePage) {
  auto extractor = MakeWorkerExtractor(hostile_pages::TestWorkerOptions());
  ASSERT_TRUE(extractor);
  EXPECT_EQ(Children().size(), 2u);
  const std::string nested = "<video src=/v.mp4>" + Fill("<div>", 5 * 200000);
  const struct {
    const char* page;
    const char* contentType;
    const char* want;  // the media address, or "" for none
  } rows[] = {
      {"<video src=/v.mp4>", "text/html", "https://videos.example/v.mp4"},
      {"<video><source src='clip.webm' type=video/webm></video>", "text/html; charset=utf-8",
       "https://videos.example/watch/clip.webm"},
      {"<p>no media here</p>", "text/html", ""},
      // Deep enough for the parser's clean-up to recurse far past a thread's default stack.
      {nested.c_str(), "text/html", "https://videos.example/v.mp4"},
  };
  for (const auto& row : rows) {
    const ExtractResult result =
        extractor->Extract(row.page, row.contentType, Page(), Clock::now() + seconds(60));
    ASSERT_EQ(result.error, ExtractError::kNone) << std::string_view(row.page).substr(0, 60);
    if (*row.want == '\0') {
      EXPECT_FALSE(result.extraction.found);
    } else {
      ASSERT_TRUE(result.extraction.found) << std::string_view(row.page).substr(0, 60);
      EXPECT_EQ(result.extraction.found->media.href, row.want);
    }
  }
}

// A worker inherits its two pipes and nothing else of the resolver's, even what is
// inheritable: the write end of a pipe the test holds is closed once the test closes its copy,
// which it would not be if a worker held one too.
TEST(WorkerExtractorWindows, AWorkerInheritsOnlyItsPipes) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_NE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0), FALSE);
  auto extractor = MakeWorkerExtractor(hostile_pages::TestWorkerOptions());
  ASSERT_TRUE(extractor);
  ASSERT_EQ(Children().size(), 2u);
  CloseHandle(writeEnd);
  DWORD available = 0;
  EXPECT_EQ(PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(readEnd);
  EXPECT_STREQ(Outcome(extractor->Extract("<video src=/v.mp4>", "text/html", Page(),
                                          Clock::now() + seconds(60))),
               "found");
}

// Out of memory, killed mid-parse, hung: the page gets its error, only its worker ends, and
// the next page gets a new worker.
TEST(WorkerExtractorWindows, AFailedParseEndsOnlyItsWorker) {
  const std::string small = "<video src=/v.mp4>";
  const auto answersNext = [&](Extractor& extractor) {
    EXPECT_STREQ(Outcome(extractor.Extract(small, "text/html", Page(), Clock::now() + seconds(60))),
                 "found");
  };
  {
    WorkerOptions options = hostile_pages::TestWorkerOptions();
    options.memoryBytes = 96 * kMiB;
    options.cpuSeconds = 0;
    options.parseTime = seconds(240);
    auto extractor = MakeWorkerExtractor(options);
    ASSERT_TRUE(extractor);
    const std::set<DWORD> before = Children();
    EXPECT_STREQ(Outcome(extractor->Extract(Fill("<br>", 8 * kMiB), "text/html", Page(),
                                            Clock::now() + seconds(240))),
                 "resources");
    // One worker replaced, the other the same process.
    const std::set<DWORD> after = Children();
    std::size_t kept = 0;
    for (const DWORD pid : after) {
      kept += before.count(pid);
    }
    EXPECT_EQ(kept, 1u);
    EXPECT_EQ(after.size(), 2u);
    answersNext(*extractor);
  }
  {
    // Killed while it holds a page that takes minutes. The page holds the one worker once a
    // page with a short deadline finds none free (until then that page may get the worker
    // itself, so it is asked again).
    // No memory limit, which the page would reach in the end.
    WorkerOptions options = hostile_pages::TestWorkerOptions();
    options.workers = 1;
    options.memoryBytes = 0;
    options.cpuSeconds = 0;
    options.parseTime = seconds(240);
    auto extractor = MakeWorkerExtractor(options);
    ASSERT_TRUE(extractor);
    const std::set<DWORD> workers = Children();
    ASSERT_EQ(workers.size(), 1u);
    const DWORD worker = *workers.begin();
    ExtractResult slowResult;
    std::thread slow([&] {
      slowResult = extractor->Extract(Reconstructing(kMiB), "text/html", Page(),
                                      Clock::now() + seconds(240));
    });
    ExtractResult waiting;
    for (int i = 0; i < 200; ++i) {
      waiting = extractor->Extract(small, "text/html", Page(),
                                   Clock::now() + std::chrono::milliseconds(300));
      if (waiting.error == ExtractError::kTimeout) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(waiting.error, ExtractError::kTimeout);
    Kill(worker);
    slow.join();
    EXPECT_STREQ(Outcome(slowResult), "resources");
    answersNext(*extractor);
  }
  {
    // Hung: the parse time ends it, not the caller's deadline.
    WorkerOptions options = hostile_pages::TestWorkerOptions();
    options.cpuSeconds = 0;
    options.parseTime = std::chrono::milliseconds(300);
    auto extractor = MakeWorkerExtractor(options);
    ASSERT_TRUE(extractor);
    const auto start = Clock::now();
    EXPECT_STREQ(Outcome(extractor->Extract(Reconstructing(kMiB), "text/html", Page(),
                                            start + seconds(240))),
                 "timeout");
    EXPECT_LT(Clock::now() - start, seconds(120));  // a hang guard, no timing
    answersNext(*extractor);
  }
  {
    // Killed between pages: the next page finds out and gets a new worker.
    auto extractor = MakeWorkerExtractor(hostile_pages::TestWorkerOptions());
    ASSERT_TRUE(extractor);
    for (const DWORD pid : Children()) {
      Kill(pid);
    }
    for (int i = 0; i < 3; ++i) {
      answersNext(*extractor);
    }
  }
}

// One CPU second, whatever the machine's speed: the worker's user time ends it, not the clock,
// nor its memory (no memory limit: the page would reach one).
TEST(WorkerExtractorWindows, AWorkerPastItsCpuTimeEnds) {
  WorkerOptions options = hostile_pages::TestWorkerOptions();
  options.memoryBytes = 0;
  options.cpuSeconds = 1;
  options.parseTime = seconds(240);
  auto extractor = MakeWorkerExtractor(options);
  ASSERT_TRUE(extractor);
  EXPECT_STREQ(Outcome(extractor->Extract(Reconstructing(kMiB), "text/html", Page(),
                                          Clock::now() + seconds(240))),
               "resources");
  EXPECT_STREQ(Outcome(extractor->Extract("<video src=/v.mp4>", "text/html", Page(),
                                          Clock::now() + seconds(60))),
               "found");
}

// No such file, and a directory: no extractor, and the system's reason.
TEST(WorkerExtractorWindows, NoHelperNoExtractor) {
  for (const char* helper : {"C:\\nonexistent\\tolvane-resolver-parse.exe", "C:\\windows"}) {
    WorkerOptions options = hostile_pages::TestWorkerOptions();
    options.helper = helper;
    std::string error;
    EXPECT_FALSE(MakeWorkerExtractor(options, &error)) << helper;
    EXPECT_FALSE(error.empty()) << helper;
  }
}

}  // namespace
}  // namespace tolvane::resolver
