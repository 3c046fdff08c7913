// The bounded parse: pages in worker processes with memory, CPU and time limits. Hostile pages
// get the answer a browser would see, within bounds far from what they once cost, and a page
// that outgrows its budget ends only its worker.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "extract/extractor.h"
#include "extract/parse_protocol.h"
#include "hostile_pages.h"

namespace tolvane::resolver {
namespace {

using Clock = std::chrono::steady_clock;
using hostile_pages::Fill;
using hostile_pages::kMiB;
using hostile_pages::Outcome;
using hostile_pages::Page;
using hostile_pages::Reconstructing;
using hostile_pages::Times;
using std::chrono::seconds;

// This process's children: the workers.
std::set<pid_t> Children() {
  std::set<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream list(task.path() / "children");
    pid_t pid = 0;
    while (list >> pid) {
      children.insert(pid);
    }
  }
  return children;
}

std::size_t ResidentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Dead and not yet reaped.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t paren = line.rfind(')');
  return paren == std::string::npos || line.compare(paren + 1, 3, " Z ") == 0;
}

// Rows that expect an answer run without a CPU limit and with a wall-clock time far beyond any
// machine's, so that a slow or sanitized machine cannot turn their answer into a bound; the
// bound itself is what the "bounded" rows test, and either outcome of it is right. The deadline
// is the hang guard.
TEST(WorkerExtractor, HostilePagesGetTheirAnswerWithinBounds) {
  const std::string video = "<video src=/v.mp4></video>";
  constexpr auto kUnbounded = seconds(240);
  const struct {
    const char* what;
    std::function<std::string()> make;
    const char* want;  // "found", "none", or "bounded" (out of memory or time, nothing else)
    std::size_t memory;
  } rows[] = {
      {"end tags that close nothing (80,000 <q></x>)", [] { return Times("<q></x>", 80000); },
       "none", 256 * kMiB},
      {"a player before them", [&] { return video + Times("<q></x>", 80000); }, "found",
       256 * kMiB},
      {"unclosed SVG style and 200,000 div", [] { return "<svg><style>" + Times("<div>", 200000); },
       "none", 256 * kMiB},
      {"200,000 nested div after a player", [&] { return video + Times("<div>", 200000); }, "found",
       256 * kMiB},
      {"8 MiB of <br>", [] { return Fill("<br>", 8 * kMiB); }, "none", 768 * kMiB},
      // Parsed whole in pieces no deeper than a browser nests, like 8 MiB of <br>.
      {"8 MiB of nested SVG", [] { return Fill("<svg>", 8 * kMiB); }, "none", 768 * kMiB},
      {"8 MiB of SVG links", [] { return "<svg>" + Fill("<link>", 8 * kMiB); }, "none", 768 * kMiB},
      {"an 8 MiB attribute before a player",
       [&] { return "<div title=\"" + std::string(8 * kMiB, 'a') + "\">" + video; }, "found",
       256 * kMiB},
      {"8 MiB of frames", [] { return Fill("<iframe src=/f.html></iframe>", 8 * kMiB); }, "none",
       512 * kMiB},
      {"long unclosed links, then a player", [&] { return Fill("<a href=/x>t", 4 * kMiB) + video; },
       "found", 768 * kMiB},
      {"reconstructed formatting elements", [] { return Reconstructing(1 * kMiB); }, "bounded",
       256 * kMiB},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const bool bounded = std::string(row.want) == "bounded";
    WorkerOptions options = hostile_pages::TestWorkerOptions();
    options.memoryBytes = row.memory;
    if (bounded) {
      options.parseTime = seconds(10);  // the service's own bounds
    } else {
      options.cpuSeconds = 0;
      options.parseTime = kUnbounded;
    }
    auto extractor = MakeWorkerExtractor(options);
    ASSERT_TRUE(extractor);
    const std::string html = row.make();
    const ExtractResult result =
        extractor->Extract(html, "text/html", Page(), Clock::now() + kUnbounded);
    const std::string got = Outcome(result);
    if (bounded) {
      EXPECT_TRUE(got == "resources" || got == "timeout") << got;
    } else {
      EXPECT_EQ(got, row.want);
    }
    // Whatever the page did, the next one is parsed by a working worker.
    const ExtractResult next =
        extractor->Extract(video, "text/html", Page(), Clock::now() + kUnbounded);
    EXPECT_STREQ(Outcome(next), "found");
  }
}

TEST(WorkerExtractor, AnswersAsTheParseInThisProcessDoes) {
  auto workers = MakeWorkerExtractor(hostile_pages::TestWorkerOptions());
  auto inProcess = MakeInProcessExtractor();
  ASSERT_TRUE(workers);
  const struct {
    std::string body;
    const char* contentType;
  } rows[] = {
      {"<video><source src=\"/a.webm\"><source src=\"/b.mp4\"></video>", "text/html"},
      {"<meta charset=gbk><video src=\"/\xC4\xE3.mp4\"></video>", "text/html"},
      {"<script>jwplayer('p').setup({file: 'https://c.example/j.m3u8'})</script>",
       "text/html; charset=utf-8"},
      {"<iframe src=/e/1></iframe><embed src=//p.example/c.mp4>", "text/html"},
      {"", "text/html"},
      {std::string("\0\xFF<video src=a.mp4>", 19), "text/html; charset=utf-16le"},
      {"<title>T \xC3\xA9</title><meta property=og:image content=/t.jpg>"
       "<meta property=og:video:duration content=61.5><video src=/a.mp4></video>"
       "<meta property=og:video content=/b.m3u8>",
       "text/html"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const auto deadline = Clock::now() + seconds(20);
    const ExtractResult a = workers->Extract(row.body, row.contentType, Page(), deadline);
    const ExtractResult b = inProcess->Extract(row.body, row.contentType, Page(), deadline);
    ASSERT_EQ(a.error, ExtractError::kNone);
    ASSERT_EQ(a.extraction.found.has_value(), b.extraction.found.has_value());
    if (a.extraction.found) {
      EXPECT_EQ(a.extraction.found->media.href, b.extraction.found->media.href);
      EXPECT_EQ(a.extraction.found->form, b.extraction.found->form);
      EXPECT_EQ(a.extraction.found->kind, b.extraction.found->kind);
    }
    ASSERT_EQ(a.extraction.frames.size(), b.extraction.frames.size());
    for (std::size_t i = 0; i < a.extraction.frames.size(); ++i) {
      EXPECT_EQ(a.extraction.frames[i].href, b.extraction.frames[i].href);
    }
    ASSERT_EQ(a.extraction.candidates.size(), b.extraction.candidates.size());
    for (std::size_t i = 0; i < a.extraction.candidates.size(); ++i) {
      EXPECT_EQ(a.extraction.candidates[i].media.href, b.extraction.candidates[i].media.href);
      EXPECT_EQ(a.extraction.candidates[i].kind, b.extraction.candidates[i].kind);
    }
    const PageDetails& da = a.extraction.details;
    const PageDetails& db = b.extraction.details;
    EXPECT_EQ(da.title, db.title);
    EXPECT_EQ(da.thumbnail ? da.thumbnail->href : "", db.thumbnail ? db.thumbnail->href : "");
    EXPECT_EQ(da.duration, db.duration);
  }
}

// A reply names what a parse may name and no more: anything past the bounds is no reply.
TEST(ParseProtocol, RepliesPastTheBoundsAreRefused) {
  const auto media = ParseUrl("https://c.example/a.mp4").value();
  detail::ParseReply full;
  full.extraction.found = Found{media, MediaKind::kFile, "video"};
  for (std::size_t i = 0; i < kMaxCandidates; ++i) {
    full.extraction.candidates.push_back(
        {ParseUrl("https://c.example/" + std::to_string(i) + ".m3u8").value(), MediaKind::kHls});
  }
  full.extraction.details = {std::string(kMaxTitleBytes, 't'), media, 3600.25};
  const auto back = detail::DecodeReply(detail::EncodeReply(full));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->extraction.candidates.size(), kMaxCandidates);
  EXPECT_EQ(back->extraction.candidates[3].media.href, "https://c.example/3.m3u8");
  EXPECT_EQ(back->extraction.candidates[3].kind, MediaKind::kHls);
  EXPECT_EQ(back->extraction.details.title, full.extraction.details.title);
  EXPECT_EQ(back->extraction.details.thumbnail->href, media.href);
  EXPECT_EQ(back->extraction.details.duration, 3600.25);

  const struct {
    const char* what;
    std::function<void(detail::ParseReply&)> spoil;
  } rows[] = {
      {"one candidate too many",
       [&](detail::ParseReply& r) {
         r.extraction.candidates.push_back({media, MediaKind::kFile});
       }},
      {"a title past its cap", [](detail::ParseReply& r) { r.extraction.details.title += "t"; }},
      {"a title that is no UTF-8",
       [](detail::ParseReply& r) { r.extraction.details.title = "\xFF"; }},
      {"a candidate that is no serialized address",
       [](detail::ParseReply& r) { r.extraction.candidates[0].media.href = "https://C.example/"; }},
      {"no duration", [](detail::ParseReply& r) { r.extraction.details.duration = 0.0; }},
      {"a duration past its cap",
       [](detail::ParseReply& r) { r.extraction.details.duration = kMaxDurationSeconds * 2; }},
      {"a duration that is no number",
       [](detail::ParseReply& r) { r.extraction.details.duration = std::nan(""); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    detail::ParseReply spoilt = full;
    row.spoil(spoilt);
    EXPECT_FALSE(detail::DecodeReply(detail::EncodeReply(spoilt)));
  }
  // Cut anywhere, the reply is refused too.
  const std::string bytes = detail::EncodeReply(full);
  for (std::size_t cut = 0; cut < bytes.size(); cut += 97) {
    EXPECT_FALSE(detail::DecodeReply(std::string_view(bytes).substr(0, cut))) << cut;
  }
}

// Both ends of a worker's channel as bytes in memory: what one end writes, the other reads.
class MemoryChannel final : public detail::WorkerChannel, public detail::ResolverChannel {
 public:
  std::string bytes;

  bool ReadAll(char* data, std::size_t size) override {
    if (bytes.size() - read_ < size) {
      return false;
    }
    bytes.copy(data, size, read_);
    read_ += size;
    return true;
  }
  bool WriteAll(std::string_view more) override {
    bytes.append(more);
    return true;
  }
  detail::IoResult SendBy(std::string_view more, Clock::time_point /*deadline*/) override {
    bytes.append(more);
    return detail::IoResult::kDone;
  }
  detail::IoResult ReceiveBy(char* data, std::size_t size,
                             Clock::time_point /*deadline*/) override {
    return ReadAll(data, size) ? detail::IoResult::kDone : detail::IoResult::kFailed;
  }

 private:
  std::size_t read_ = 0;
};

// A request and a reply cross whole and read back as themselves; a frame cut anywhere, or one
// longer than the reader takes, is refused.
TEST(ParseProtocol, FramesCrossWholeOrAreRefused) {
  const auto deadline = Clock::now() + seconds(60);
  MemoryChannel requests;
  ASSERT_EQ(
      detail::WriteRequestBy(
          requests, detail::EncodeRequest("<video src=a.mp4>", "text/html", Page().href), deadline),
      detail::IoResult::kDone);
  const std::string sent = requests.bytes;
  std::string frame;
  ASSERT_TRUE(detail::ReadFrame(requests, frame, 4096));
  const auto request = detail::DecodeRequest(frame);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body, "<video src=a.mp4>");
  EXPECT_EQ(request->contentType, "text/html");
  EXPECT_EQ(request->page, Page().href);

  detail::ParseReply reply;
  reply.residentBytes = 12345;
  reply.extraction.found =
      Found{*ParseUrl("https://videos.example/a.mp4"), MediaKind::kFile, "video"};
  MemoryChannel replies;
  ASSERT_TRUE(detail::WriteFrame(replies, detail::EncodeReply(reply)));
  const std::string written = replies.bytes;
  ASSERT_EQ(detail::ReadFrameBy(replies, frame, 4096, deadline), detail::IoResult::kDone);
  const auto decoded = detail::DecodeReply(frame);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->residentBytes, 12345u);
  ASSERT_TRUE(decoded->extraction.found);
  EXPECT_EQ(decoded->extraction.found->media.href, "https://videos.example/a.mp4");

  for (std::size_t cut = 0; cut < sent.size(); ++cut) {
    MemoryChannel worker;
    worker.bytes = sent.substr(0, cut);
    EXPECT_FALSE(detail::ReadFrame(worker, frame, 4096)) << cut;
  }
  for (std::size_t cut = 0; cut < written.size(); ++cut) {
    MemoryChannel resolver;
    resolver.bytes = written.substr(0, cut);
    EXPECT_EQ(detail::ReadFrameBy(resolver, frame, 4096, deadline), detail::IoResult::kFailed)
        << cut;
  }
  const struct {
    const std::string* bytes;
    std::size_t maxBytes;  // one less than the frame's length
  } tooLong[] = {{&sent, sent.size() - 9}, {&written, written.size() - 9}};
  for (const auto& row : tooLong) {
    MemoryChannel worker;
    worker.bytes = *row.bytes;
    EXPECT_FALSE(detail::ReadFrame(worker, frame, row.maxBytes));
    MemoryChannel resolver;
    resolver.bytes = *row.bytes;
    EXPECT_EQ(detail::ReadFrameBy(resolver, frame, row.maxBytes, deadline),
              detail::IoResult::kFailed);
  }
}

// Out of memory, out of time, killed: the request gets its error, the next page a fresh worker.
TEST(WorkerExtractor, AFailedParseEndsOnlyItsWorker) {
  const std::string big = Fill("<br>", 8 * kMiB);
  const std::string small = "<video src=/v.mp4>";
  {
    WorkerOptions options = hostile_pages::TestWorkerOptions();
    options.memoryBytes = 96 * kMiB;
    options.cpuSeconds = 0;
    options.parseTime = seconds(240);
    auto extractor = MakeWorkerExtractor(options);
    ASSERT_TRUE(extractor);
    EXPECT_STREQ(Outcome(extractor->Extract(big, "text/html", Page(), Clock::now() + seconds(240))),
                 "resources");
    EXPECT_STREQ(
        Outcome(extractor->Extract(small, "text/html", Page(), Clock::now() + seconds(20))),
        "found");
  }
  {
    WorkerOptions options = hostile_pages::TestWorkerOptions();
    options.parseTime = std::chrono::milliseconds(200);
    options.cpuSeconds = 0;
    auto extractor = MakeWorkerExtractor(options);
    ASSERT_TRUE(extractor);
    const std::string page = Reconstructing(kMiB);
    const auto start = Clock::now();
    EXPECT_STREQ(Outcome(extractor->Extract(page, "text/html", Page(), start + seconds(240))),
                 "timeout");
    // The parse time ended it, not the caller's deadline: a hang guard, no timing.
    EXPECT_LT(Clock::now() - start, seconds(120));
    EXPECT_STREQ(
        Outcome(extractor->Extract(small, "text/html", Page(), Clock::now() + seconds(20))),
        "found");
  }
  {
    // The caller's deadline, when it comes before the parse time.
    WorkerOptions options = hostile_pages::TestWorkerOptions();
    options.cpuSeconds = 0;
    options.parseTime = seconds(240);
    auto extractor = MakeWorkerExtractor(options);
    ASSERT_TRUE(extractor);
    const std::string page = Reconstructing(kMiB);
    const auto start = Clock::now();
    EXPECT_STREQ(Outcome(extractor->Extract(page, "text/html", Page(),
                                            start + std::chrono::milliseconds(300))),
                 "timeout");
    EXPECT_LT(Clock::now() - start, seconds(120));  // a hang guard, far below the parse time
  }
  {
    WorkerOptions options = hostile_pages::TestWorkerOptions();
    // One CPU second, whatever the machine's speed: the CPU limit, not the clock, ends it.
    options.cpuSeconds = 1;
    options.parseTime = seconds(240);
    auto extractor = MakeWorkerExtractor(options);
    ASSERT_TRUE(extractor);
    EXPECT_STREQ(Outcome(extractor->Extract(Reconstructing(kMiB), "text/html", Page(),
                                            Clock::now() + seconds(240))),
                 "resources");
  }
  {
    auto extractor = MakeWorkerExtractor(hostile_pages::TestWorkerOptions());
    ASSERT_TRUE(extractor);
    // Killed between pages (by an operator, the OOM killer): the next page finds out.
    for (const pid_t worker : Children()) {
      kill(worker, SIGKILL);
      for (int i = 0; i < 500 && !Ended(worker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_STREQ(
          Outcome(extractor->Extract(small, "text/html", Page(), Clock::now() + seconds(20))),
          "found");
    }
  }
}

TEST(WorkerExtractor, BoundsParsesAtOnceAndGivesMemoryBack) {
  WorkerOptions options = hostile_pages::TestWorkerOptions();
  options.cpuSeconds = 0;
  options.parseTime = seconds(240);
  auto extractor = MakeWorkerExtractor(options);
  ASSERT_TRUE(extractor);
  EXPECT_EQ(Children().size(), 2u);
  // Some 250 MB of parser memory each, far above the size at which a worker is replaced.
  const std::string big = Fill("<br>", 4 * kMiB);
  std::atomic<int> none{0};
  std::atomic<std::size_t> mostWorkers{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      const std::size_t count = Children().size();
      if (count > mostWorkers) {
        mostWorkers = count;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::thread> requests;
  for (int i = 0; i < 6; ++i) {
    requests.emplace_back([&] {
      const auto result = extractor->Extract(big, "text/html", Page(), Clock::now() + seconds(240));
      if (result.error == ExtractError::kNone && !result.extraction.found) {
        ++none;
      }
    });
  }
  for (auto& request : requests) {
    request.join();
  }
  done = true;
  watcher.join();
  EXPECT_EQ(none, 6);
  // A replaced worker may linger a moment beside its successor, never more.
  EXPECT_LE(mostWorkers, 4u);
  std::size_t resident = 0;
  for (const pid_t worker : Children()) {
    resident += ResidentBytes(worker);
  }
  EXPECT_LT(resident, 2 * hostile_pages::TestWorkerOptions().recycleBytes) << resident;
}

// The one worker holds a page that would take minutes; a page with a short deadline gives up
// waiting for it. Until the long page holds the worker, the short one may get the worker
// itself, so it is asked again until it finds the worker busy; then the long page's worker is
// killed, which ends it at once.
TEST(WorkerExtractor, WaitsForAFreeWorkerOnlyUntilTheDeadline) {
  WorkerOptions options = hostile_pages::TestWorkerOptions();
  options.workers = 1;
  options.cpuSeconds = 0;
  options.parseTime = seconds(240);
  auto extractor = MakeWorkerExtractor(options);
  ASSERT_TRUE(extractor);
  const std::string page = Reconstructing(kMiB);
  ExtractResult slowResult;
  std::thread slow([&] {
    slowResult = extractor->Extract(page, "text/html", Page(), Clock::now() + seconds(240));
  });
  ExtractResult result;
  for (int i = 0; i < 200; ++i) {
    result = extractor->Extract("<video src=a.mp4>", "text/html", Page(),
                                Clock::now() + std::chrono::milliseconds(300));
    if (result.error == ExtractError::kTimeout) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(result.error, ExtractError::kTimeout);
  for (const pid_t worker : Children()) {
    kill(worker, SIGKILL);
  }
  slow.join();
  EXPECT_STREQ(Outcome(slowResult), "resources");
}

TEST(WorkerExtractor, NoHelperNoExtractor) {
  WorkerOptions options = hostile_pages::TestWorkerOptions();
  options.helper = "/nonexistent/tolvane-resolver-parse";
  EXPECT_FALSE(MakeWorkerExtractor(options));
}

}  // namespace
}  // namespace tolvane::resolver
