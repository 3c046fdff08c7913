// ResolveService in-process behind its seams: the page source is a fake whose fetches wait on
// a gate, so sharing, the bounds, the deadline and the cache are shown without slow origins.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "fake_source.h"
#include "http/answer_page.h"
#include "http/statuses.h"
#include "metrics/resolver_metrics.h"
#include "render/render.h"
#include "service/resolve_service.h"

namespace tolvane::resolver {
namespace {

using namespace std::chrono_literals;
using testing::FakeSource;
using Clock = std::chrono::steady_clock;

Url Address(const std::string& text) {
  return ParseUrl(text).value();
}

struct Built {
  FakeSource* source;
  std::unique_ptr<ResolveService> service;
};

Built Build(ServiceOptions options, FetchOptions fetch = {}, const AddressPolicy* policy = nullptr,
            metrics::ResolverMetrics* metrics = nullptr) {
  auto source = std::make_unique<FakeSource>(fetch);
  FakeSource* raw = source.get();
  options.fetch = fetch;
  ServiceSeams seams;
  seams.policy = policy;
  seams.source = std::move(source);
  seams.formatter = &FormatAnswer;
  seams.metrics = metrics;
  return {raw, std::make_unique<ResolveService>(std::move(options), std::move(seams))};
}

// Submits `page` and gives a future of its answer and cache use.
std::future<std::pair<AnswerRef, CacheUse>> Submit(ResolveService& service, const Url& page,
                                                   Clock::duration within = 20s) {
  auto promise = std::make_shared<std::promise<std::pair<AnswerRef, CacheUse>>>();
  auto future = promise->get_future();
  service.Submit(page, Clock::now() + within, [promise](AnswerRef answer, CacheUse use) {
    promise->set_value({std::move(answer), use});
  });
  return future;
}

TEST(ResolveService, BoundsTheFetchesUnderWayByItsWorkers) {
  ServiceOptions options;
  options.maxFetches = 1;
  auto [source, service] = Build(options);
  std::vector<std::future<std::pair<AnswerRef, CacheUse>>> answers;
  source->Close();
  for (int i = 0; i < 3; ++i) {
    const std::string page = "https://p.example/" + std::to_string(i);
    source->ServeVideo(page, "/v.mp4");
    answers.push_back(Submit(*service, Address(page)));
  }
  ASSERT_TRUE(source->WaitForRunning(1));
  std::this_thread::sleep_for(200ms);  // room for a second fetch to begin, were it allowed
  EXPECT_EQ(source->Running(), 1u);
  source->Open();
  for (auto& answer : answers) {
    EXPECT_EQ(answer.get().first->outcome.error, ResolveError::kNone);
  }
  EXPECT_EQ(source->MostAtOnce(), 1u);
}

// The value of one series of the exposition ("name{labels}"), -1 when it is not there.
double Series(const metrics::ResolverMetrics& metrics, const std::string& series) {
  const std::string text = metrics.Render();
  const auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

// The fragment stays with the client (the browser navigates without it): P#a, P#b and P are
// one flight and one cached answer, and the figures count one miss and two waits shared here.
TEST(ResolveService, ConcurrentRequestsForOnePageShareOneFetchWhateverTheirFragments) {
  metrics::ResolverMetrics metrics;
  auto [source, service] = Build({}, {}, nullptr, &metrics);
  source->ServeVideo("https://p.example/page", "/v.mp4");
  source->Close();
  std::vector<std::future<std::pair<AnswerRef, CacheUse>>> answers;
  answers.push_back(Submit(*service, Address("https://p.example/page#a")));
  ASSERT_TRUE(source->WaitForRunning(1));
  for (const char* page : {"https://p.example/page#b", "https://p.example/page"}) {
    answers.push_back(Submit(*service, Address(page)));
  }
  source->Open();
  std::vector<CacheUse> uses;
  const Answer* first = nullptr;
  for (auto& answer : answers) {
    auto [got, use] = answer.get();
    EXPECT_EQ(got->outcome.found->media.href, "https://p.example/v.mp4");
    EXPECT_TRUE(first == nullptr || first == got.get()) << "one answer, shared";
    first = got.get();
    uses.push_back(use);
  }
  EXPECT_EQ(uses, (std::vector<CacheUse>{CacheUse::kMiss, CacheUse::kShared, CacheUse::kShared}));
  EXPECT_EQ(source->Fetches("https://p.example/page"), 1u);
  // And the cached answer is the same bytes again, not a copy.
  EXPECT_EQ(service->Cached(Address("https://p.example/page#c")).get(), first);
  EXPECT_EQ(Series(metrics, "tolvane_resolver_cache_misses_total"), 1);
  EXPECT_EQ(Series(metrics, "tolvane_resolver_shared_waits_total{scope=\"instance\"}"), 2);
  EXPECT_EQ(Series(metrics, "tolvane_resolver_cache_hits_total{level=\"memory\"}"), 1);
}

TEST(ResolveService, CachesTheOutcomesThatLastAndRetriesTheOthers) {
  auto [source, service] = Build({});
  const struct {
    const char* page;
    FakeSource::Page serve;
    ResolveError error;
    std::size_t fetchesForTwo;
  } rows[] = {
      {"https://p.example/found", {"<video src=/v.mp4></video>"}, ResolveError::kNone, 1},
      {"https://p.example/none", {"<p>nothing</p>"}, ResolveError::kNoMedia, 1},
      {"https://p.example/late", {"", FetchError::kTimeout}, ResolveError::kTimeout, 2},
      {"https://p.example/refused", {"", FetchError::kRefused}, ResolveError::kRefused, 2},
      {"https://p.example/failed", {"", FetchError::kNetwork}, ResolveError::kFetchFailed, 2},
      {"https://p.example/status", {"", FetchError::kHttpStatus}, ResolveError::kFetchFailed, 2},
      {"https://p.example/private-media",
       {"<video src=http://127.0.0.1/v.mp4></video>"},
       ResolveError::kRefused,
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.page);
    source->Serve(row.page, row.serve);
    for (int i = 0; i < 2; ++i) {
      CacheUse use;
      EXPECT_EQ(service->Resolve(Address(row.page), &use)->outcome.error, row.error);
    }
    EXPECT_EQ(source->Fetches(row.page), row.fetchesForTwo);
  }
}

TEST(ResolveService, AFullQueueAnswersBusyAtOnce) {
  ServiceOptions options;
  options.maxFetches = 1;
  options.maxQueue = 1;
  auto [source, service] = Build(options);
  source->Close();
  for (const char* page : {"https://p.example/a", "https://p.example/b", "https://p.example/c"}) {
    source->ServeVideo(page, "/v.mp4");
  }
  auto a = Submit(*service, Address("https://p.example/a"));
  ASSERT_TRUE(source->WaitForRunning(1));
  auto b = Submit(*service, Address("https://p.example/b"));  // waits in the queue
  auto c = Submit(*service, Address("https://p.example/c"));  // finds the queue full
  ASSERT_EQ(c.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(c.get().first->outcome.error, ResolveError::kBusy);
  EXPECT_EQ(StatusOf(ResolveError::kBusy), 503);
  source->Open();
  EXPECT_EQ(a.get().first->outcome.error, ResolveError::kNone);
  EXPECT_EQ(b.get().first->outcome.error, ResolveError::kNone);
  EXPECT_EQ(source->Fetches("https://p.example/c"), 0u);
}

TEST(ResolveService, TheDeadlineCoversTheWaitForAWorker) {
  ServiceOptions options;
  options.maxFetches = 1;
  auto [source, service] = Build(options);
  source->Close();  // the first page never answers: it holds the one worker to its deadline
  const auto start = Clock::now();
  // The queued page's time runs out well before the worker comes free, so no scheduling
  // delay can let it slip in just before its own deadline.
  auto first = Submit(*service, Address("https://p.example/slow"), 2s);
  ASSERT_TRUE(source->WaitForRunning(1));
  auto second = Submit(*service, Address("https://p.example/queued"), 1s);
  EXPECT_EQ(first.get().first->outcome.error, ResolveError::kTimeout);
  EXPECT_EQ(second.get().first->outcome.error, ResolveError::kTimeout);
  // The queued page was never fetched: its time was up when a worker came free.
  EXPECT_EQ(source->Fetches("https://p.example/queued"), 0u);
  EXPECT_LT(Clock::now() - start, 10s);  // about 2 s; generous for a loaded machine
}

TEST(ResolveService, TheMemoryBudgetBoundsTheWorkInFlight) {
  ServiceOptions options;
  options.maxFetches = 4;
  FetchOptions fetch;
  fetch.maxBytes = 1 << 20;  // each fetch reserves 3 MiB
  options.memoryBudget = 6 << 20;
  auto [source, service] = Build(options, fetch);
  source->Close();
  std::vector<std::future<std::pair<AnswerRef, CacheUse>>> answers;
  for (int i = 0; i < 4; ++i) {
    const std::string page = "https://p.example/" + std::to_string(i);
    source->ServeVideo(page, "/v.mp4");
    answers.push_back(Submit(*service, Address(page)));
  }
  ASSERT_TRUE(source->WaitForRunning(2));
  std::this_thread::sleep_for(200ms);  // room for a third, were the budget not spent
  EXPECT_EQ(source->Running(), 2u);
  source->Open();
  for (auto& answer : answers) {
    EXPECT_EQ(answer.get().first->outcome.error, ResolveError::kNone);
  }
  EXPECT_EQ(source->MostAtOnce(), 2u);
}

TEST(ResolveService, NoMemoryForAPageIsACleanFailure) {
  auto [source, service] = Build({});
  source->Serve("https://p.example/huge", FakeSource::Page{"", FetchError::kNone, true});
  CacheUse use;
  const AnswerRef answer = service->Resolve(Address("https://p.example/huge"), &use);
  EXPECT_EQ(answer->outcome.error, ResolveError::kResources);
  EXPECT_EQ(StatusOf(answer->outcome.error), 503);
  EXPECT_NE(answer->html.find("no memory"), std::string::npos);
}

TEST(ResolveService, RefusesAnswersThatNameAPrivateMediaHost) {
  const struct {
    const char* media;
    bool refused;
  } rows[] = {
      {"http://169.254.169.254/x.mp4", true}, {"//127.0.0.1/v.mp4", true},
      {"http://[::1]/v.mp4", true},           {"http://10.1.2.3/v.mp4", true},
      {"http://192.168.0.9/v.mp4", true},     {"http://0x7f.1/v.mp4", true},
      {"http://2130706433/v.mp4", true},      {"http://[::ffff:127.0.0.1]/v.mp4", true},
      {"http://[fe80::1]/v.mp4", true},       {"http://0.0.0.0/v.mp4", true},
      {"http://localhost:8080/v.mp4", true},  {"http://cdn.localhost/v.mp4", true},
      {"http://localhost./v.mp4", true},  // the root's dot: the same name
      {"http://LocalHost.:8080/v.mp4", true}, {"https://cdn.example/v.mp4", false},
      {"http://93.184.216.34/v.mp4", false},  {"/relative/v.mp4", false},
  };
  auto [source, service] = Build({});
  const AddressPolicy allow({.allowPrivate = true, .publicForTests = {}});
  auto [openSource, open] = Build({}, {}, &allow);
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.media);
    const std::string page = "https://p.example/page" + std::to_string(n++);
    source->ServeVideo(page, row.media);
    openSource->ServeVideo(page, row.media);
    CacheUse use;
    const AnswerRef answer = service->Resolve(Address(page), &use);
    EXPECT_EQ(answer->outcome.error, row.refused ? ResolveError::kRefused : ResolveError::kNone);
    if (row.refused) {
      EXPECT_EQ(StatusOf(answer->outcome.error), 403);
      EXPECT_NE(answer->html.find("private or reserved"), std::string::npos);
    }
    EXPECT_EQ(open->Resolve(Address(page), &use)->outcome.error, ResolveError::kNone);
  }
}

// The other candidates and the thumbnail are judged as the answer is: one on a private host is
// left out, the answer stands.
TEST(ResolveService, CandidatesAndThumbnailsOnAPrivateHostAreLeftOut) {
  const struct {
    const char* others;  // markup beside the page's public <video>
    std::vector<std::string> candidates;
    std::string thumbnail;
  } rows[] = {
      {R"(<meta property="og:video" content="http://10.0.0.7/o.mp4">
          <meta property="og:image" content="http://127.0.0.1/t.jpg">)",
       {"https://cdn.example/v.mp4"},
       ""},
      {R"(<meta property="og:video" content="https://cdn.example/o.m3u8">
          <meta property="og:image" content="https://i.example/t.jpg">)",
       {"https://cdn.example/v.mp4", "https://cdn.example/o.m3u8"},
       "https://i.example/t.jpg"},
  };
  auto [source, service] = Build({});
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.others);
    const std::string page = "https://p.example/page" + std::to_string(n++);
    source->Serve(page, {std::string(row.others) + R"(<video src="https://cdn.example/v.mp4">)"});
    CacheUse use;
    const AnswerRef answer = service->Resolve(Address(page), &use);
    ASSERT_EQ(answer->outcome.error, ResolveError::kNone);
    std::vector<std::string> got;
    for (const Candidate& candidate : answer->outcome.candidates) {
      got.push_back(candidate.media.href);
    }
    EXPECT_EQ(got, row.candidates);
    const auto& thumbnail = answer->outcome.details.thumbnail;
    EXPECT_EQ(thumbnail ? thumbnail->href : "", row.thumbnail);
    EXPECT_EQ(answer->json.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(answer->json.find("10.0.0.7"), std::string::npos);
  }
}

// A renderer that answers every page with one address, as a page's script may build it.
class FixedRenderer final : public Renderer {
 public:
  explicit FixedRenderer(std::string media) : media_(std::move(media)) {}
  RenderResult Render(const Url&, Clock::time_point) override {
    RenderResult result;
    result.outcome = RenderOutcome::kFound;
    result.found = Found{ParseUrl(media_).value(), MediaKind::kFile, "rendered"};
    return result;
  }
  [[nodiscard]] std::optional<pid_t> BrowserPid() const override { return std::nullopt; }

 private:
  std::string media_;
};

// The caps on an answer hold for the rendering tier as for the markup: no address over
// kMaxAnswerBytes, none on a private host.
TEST(ResolveService, RenderedAnswersAreJudgedAsStaticOnesAre) {
  const std::string fits = "https://cdn.example/" + std::string(kMaxAnswerBytes - 24, 'a') + ".mp4";
  const std::string over = "https://cdn.example/" + std::string(kMaxAnswerBytes, 'a') + ".mp4";
  const struct {
    std::string media;
    ResolveError want;
  } rows[] = {
      {"https://cdn.example/v.mp4", ResolveError::kNone},
      {fits, ResolveError::kNone},
      {over, ResolveError::kNoMedia},
      {"http://127.0.0.1/v.mp4", ResolveError::kRefused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.media.substr(0, 40));
    ASSERT_LE(fits.size(), kMaxAnswerBytes);
    auto source = std::make_unique<FakeSource>();
    source->Serve("https://p.example/page", {"<p>A player made by script.</p>"});
    ServiceSeams seams;
    seams.source = std::move(source);
    seams.formatter = &FormatAnswer;
    seams.pageRenderer = std::make_unique<FixedRenderer>(row.media);
    ResolveService service({}, std::move(seams));
    CacheUse use;
    const AnswerRef answer = service.Resolve(Address("https://p.example/page"), &use);
    EXPECT_EQ(answer->outcome.error, row.want);
    EXPECT_TRUE(answer->outcome.rendered);
    EXPECT_LE(answer->html.size(), 64u * 1024u);
  }
}

// Each static-tier candidate is checked in order before it is answered: the first that shows
// media is the answer, those that fail are dropped, and none passing is no media (or a render
// in auto), never an address known not to work.
TEST(ResolveService, CandidatesAreCheckedBeforeOneIsAnswered) {
  const std::string v = "https://cdn.example/v.mp4";
  const std::string o = "https://cdn.example/o.m3u8";
  const std::string both = R"(<meta property="og:video" content="https://cdn.example/o.m3u8">)"
                           R"(<video src="https://cdn.example/v.mp4"></video>)";
  const std::string one = R"(<video src="https://cdn.example/v.mp4"></video>)";
  MediaCheck html;  // a login page served with 200
  html.status = 200;
  MediaCheck refused;
  refused.error = FetchError::kRefused;
  const struct {
    const char* what;
    std::string markup;
    std::map<std::string, MediaCheck> checks;  // the others show media
    bool check = true;
    bool render = false;  // a renderer that finds r.mp4, in auto
    ResolveError want;
    std::vector<std::string> candidates;  // the answer first
    std::vector<std::size_t> checked;     // checks of v, of o
  } rows[] = {
      {"the first shows media", both, {}, true, false, ResolveError::kNone, {v, o}, {1, 0}},
      {"the first 404s: the second",
       both,
       {{v, {}}},
       true,
       false,
       ResolveError::kNone,
       {o},
       {1, 1}},
      // Asked again with the Referer (a login page may be a refusal of hot-linking).
      {"an HTML candidate is dropped",
       both,
       {{v, html}},
       true,
       false,
       ResolveError::kNone,
       {o},
       {2, 1}},
      {"one the guard refuses is dropped",
       both,
       {{v, refused}},
       true,
       false,
       ResolveError::kNone,
       {o},
       {1, 1}},
      {"the only one 404s", one, {{v, {}}}, true, false, ResolveError::kNoMedia, {}, {1, 0}},
      {"every one fails: rendered",
       both,
       {{v, {}}, {o, html}},
       true,
       true,
       ResolveError::kNone,
       {"https://cdn.example/r.mp4"},
       {1, 2}},
      {"check off: the first, unchecked",
       both,
       {{v, {}}},
       false,
       false,
       ResolveError::kNone,
       {v, o},
       {0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto source = std::make_unique<FakeSource>();
    FakeSource& fake = *source;
    fake.Serve("https://p.example/page", {row.markup});
    for (const auto& [address, check] : row.checks) {
      if (check.error == FetchError::kNone && check.status == 0) {
        fake.FailCheck(address);
      } else {
        fake.ServeCheck(address, check);
      }
    }
    ServiceSeams seams;
    seams.source = std::move(source);
    seams.formatter = &FormatAnswer;
    if (row.render) {
      // The browser saw the player load it: a rendered answer is kept whatever its check says
      // (asked once, for what it is).
      fake.FailCheck("https://cdn.example/r.mp4");
      seams.pageRenderer = std::make_unique<FixedRenderer>("https://cdn.example/r.mp4");
    }
    ServiceOptions options;
    options.checkMedia = row.check;
    ResolveService service(options, std::move(seams));
    CacheUse use;
    const AnswerRef answer = service.Resolve(Address("https://p.example/page#t=3"), &use);
    ASSERT_EQ(answer->outcome.error, row.want);
    std::vector<std::string> got;
    for (const Candidate& candidate : answer->outcome.candidates) {
      got.push_back(candidate.media.href);
    }
    EXPECT_EQ(got, row.candidates);
    if (!row.candidates.empty()) {
      EXPECT_EQ(answer->outcome.found->media.href, row.candidates.front());
    } else {
      EXPECT_EQ(answer->json.find("v.mp4"), std::string::npos) << answer->json;
      EXPECT_EQ(answer->html.find("v.mp4"), std::string::npos);
    }
    EXPECT_EQ(fake.Checks(v), row.checked[0]);
    EXPECT_EQ(fake.Checks(o), row.checked[1]);
    EXPECT_EQ(fake.Checks("https://cdn.example/r.mp4"), row.render ? 1u : 0u);
  }
}

// A candidate is asked plainly first, then as the page's player would ask it; the answer says
// which headers it needed, and what the check saw of it.
TEST(ResolveService, TheHeadersACandidateNeedsAreInTheAnswer) {
  const std::string page = "https://p.example/page";
  const struct {
    const char* what;
    std::string media;
    std::string cookies;      // the page's
    std::string guardCookie;  // the host's demand beyond the Referer; none: not guarded
    bool guarded;
    std::size_t checks;
    std::string headersJson;  // the answer's "headers", or empty for none
  } rows[] = {
      {"a plain request will do", "https://cdn.example/v.mp4", "", "", false, 1, ""},
      {"the Referer is needed", "https://cdn.example/v.mp4", "", "", true, 2,
       R"("headers":{"Referer":"https://p.example/page"})"},
      {"the page's cookies on its own host", "https://p.example/v.mp4", "sid=7; k=v", "sid=7; k=v",
       true, 3, R"("headers":{"Referer":"https://p.example/page","Cookie":"sid=7; k=v"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto source = std::make_unique<FakeSource>();
    FakeSource& fake = *source;
    FakeSource::Page served{"<video src=\"" + row.media + "\"></video>"};
    served.cookies = row.cookies;
    fake.Serve(page, served);
    if (row.guarded) {
      fake.GuardCheck(row.media, row.guardCookie);
    }
    MediaCheck seen;
    seen.media = true;
    seen.status = 206;
    seen.contentType = "Video/MP4; charset=x";
    seen.length = 123456;
    fake.ServeCheck(row.media, seen);
    ServiceSeams seams;
    seams.source = std::move(source);
    seams.formatter = &FormatAnswer;
    ResolveService service(ServiceOptions{}, std::move(seams));
    CacheUse use;
    const AnswerRef answer = service.Resolve(Address(page), &use);
    ASSERT_EQ(answer->outcome.error, ResolveError::kNone);
    EXPECT_EQ(fake.Checks(row.media), row.checks);
    const std::string candidate = R"({"url":")" + row.media +
                                  R"(","kind":"file","type":"video/mp4","length":123456)" +
                                  (row.headersJson.empty() ? "" : "," + row.headersJson) + "}";
    EXPECT_NE(answer->json.find(candidate), std::string::npos) << answer->json;
    EXPECT_EQ(answer->json.find(R"(,"headers")") != std::string::npos, !row.headersJson.empty())
        << answer->json;
  }
  // Cookies never go to another host than the page's: a guarded CDN is asked twice only.
  auto source = std::make_unique<FakeSource>();
  FakeSource& fake = *source;
  FakeSource::Page served{R"(<video src="https://cdn.example/v.mp4"></video>)"};
  served.cookies = "sid=7";
  fake.Serve(page, served);
  fake.GuardCheck("https://cdn.example/v.mp4", "sid=7");
  ServiceSeams seams;
  seams.source = std::move(source);
  seams.formatter = &FormatAnswer;
  ResolveService service(ServiceOptions{}, std::move(seams));
  CacheUse use;
  EXPECT_EQ(service.Resolve(Address(page), &use)->outcome.error, ResolveError::kNoMedia);
  EXPECT_EQ(fake.Checks("https://cdn.example/v.mp4"), 2u);
  EXPECT_EQ(fake.CheckCookie("https://cdn.example/v.mp4"), "");
}

// The shared tier as the service sees it, recording what it is asked to keep and for how long.
class RecordingTier final : public SharedTier {
 public:
  std::optional<Hit> Find(const SharedPage&) noexcept override { return std::nullopt; }
  Role Claim(const SharedPage&, std::unique_ptr<Lease>&) noexcept override { return Role::kAlone; }
  std::optional<Hit> Await(const SharedPage&, Clock::time_point) noexcept override {
    return std::nullopt;
  }
  void Store(const SharedPage&, const SharedAnswer&,
             std::chrono::milliseconds ttl) noexcept override {
    std::lock_guard lock(mutex);
    stored.push_back(ttl);
  }
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> stored;
};

// A cached answer lasts no longer than its signed media address, ending a margin before the
// address expires (30 s, or a tenth of the time left), nor longer than the page's own
// Cache-Control allows. Both of the service's clocks are the test's: time moves only when the
// test moves it.
TEST(ResolveService, AnAnswerIsCachedNoLongerThanItsAddressAndItsPageAllow) {
  constexpr std::int64_t kStart = 1767225600;  // 2026-01-01T00:00:00Z
  const auto expires = [](std::int64_t in) {
    return "<video src=\"https://cdn.example/v.mp4?Expires=" + std::to_string(kStart + in) +
           "&Signature=x\"></video>";
  };
  const struct {
    const char* what;
    FakeSource::Page serve;
    std::vector<std::pair<int, std::size_t>> steps;  // at second N, the fetches after a resolve
    std::vector<std::chrono::milliseconds> shared;   // what the shared tier was asked to keep
  } rows[] = {
      {"an unsigned address: the ttl",
       {"<video src=/v.mp4></video>"},
       {{0, 1}, {0, 1}, {3599, 1}, {3601, 2}},
       {3600s, 3600s}},
      {"expiring in 600 s: kept 540 s, refetched after it and not before",
       {expires(600)},
       {{0, 1}, {0, 1}, {539, 1}, {541, 2}, {541, 2}},
       {540s, 29s}},  // refetched at 541 s with 59 s left: 29 s
      {"already expired: never kept", {expires(-10)}, {{0, 1}, {0, 2}, {1, 3}}, {}},
      {"expiring within the margin: never kept", {expires(20)}, {{0, 1}, {0, 2}}, {}},
      {"a no-store page: fetched each time",
       {"<video src=/v.mp4></video>", FetchError::kNone, false, "private, no-store"},
       {{0, 1}, {0, 2}, {0, 3}},
       {}},
      {"a no-store page without media: fetched each time",
       {"<p>nothing</p>", FetchError::kNone, false, "no-store"},
       {{0, 1}, {0, 2}},
       {}},
      {"max-age bounds the ttl",
       {"<video src=/v.mp4></video>", FetchError::kNone, false, "max-age=60"},
       {{0, 1}, {59, 1}, {61, 2}},
       {60s, 60s}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto now = std::make_shared<std::atomic<int>>(0);
    auto source = std::make_unique<FakeSource>();
    FakeSource* fake = source.get();
    auto tier = std::make_unique<RecordingTier>();
    RecordingTier* recorded = tier.get();
    ServiceOptions options;
    options.cacheTtl = 3600s;
    ServiceSeams seams;
    seams.source = std::move(source);
    seams.formatter = &FormatAnswer;
    seams.shared = std::move(tier);
    seams.steadyClock = [now] { return Clock::time_point(std::chrono::seconds(now->load())); };
    seams.wallClock = [now] {
      return WallClock::time_point(std::chrono::seconds(kStart + now->load()));
    };
    ResolveService service(options, std::move(seams));
    const std::string page = "https://p.example/watch";
    fake->Serve(page, row.serve);
    for (const auto& [at, fetches] : row.steps) {
      now->store(at);
      CacheUse use;
      service.Resolve(Address(page), &use);
      EXPECT_EQ(fake->Fetches(page), fetches) << "at " << at << " s";
    }
    std::lock_guard lock(recorded->mutex);
    EXPECT_EQ(recorded->stored, row.shared);
  }
}

TEST(ResolveService, ShutdownAnswersWhatWaitsAndJoinsTheWorkers) {
  ServiceOptions options;
  options.maxFetches = 1;
  auto [source, service] = Build(options);
  source->Close();
  auto running = Submit(*service, Address("https://p.example/a"), 2s);
  ASSERT_TRUE(source->WaitForRunning(1));
  auto waiting = Submit(*service, Address("https://p.example/b"));
  std::thread opener([source = source] {
    std::this_thread::sleep_for(100ms);
    source->Open();
  });
  service->Shutdown();
  opener.join();
  EXPECT_EQ(waiting.get().first->outcome.error, ResolveError::kBusy);
  EXPECT_EQ(running.get().first->outcome.error, ResolveError::kFetchFailed);  // a 404 here
  EXPECT_EQ(Submit(*service, Address("https://p.example/c")).get().first->outcome.error,
            ResolveError::kBusy);
}

// A part that breaks its word and throws costs its page a 502, and the operator's line says
// why, one line whatever the exception's text holds.
TEST(ResolveService, AFailureNoPartExpectedIsA502WithItsCauseInTheLog) {
  struct Throwing final : Extractor {
    ExtractResult Extract(std::string_view, std::string_view, const Url&,
                          std::chrono::steady_clock::time_point) override {
      throw std::runtime_error("parser state lost\nat line 2");
    }
  };
  auto source = std::make_unique<FakeSource>();
  FakeSource* raw = source.get();
  ServiceSeams seams;
  seams.source = std::move(source);
  seams.extractor = std::make_unique<Throwing>();
  seams.formatter = &FormatAnswer;
  ResolveService service({}, std::move(seams));
  raw->ServeVideo("https://p.example/v", "/v.mp4");
  raw->Open();
  ::testing::internal::CaptureStderr();
  const AnswerRef answer = Submit(service, Address("https://p.example/v")).get().first;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer->outcome.error, ResolveError::kFetchFailed);
  EXPECT_NE(log.find("tolvane-resolver: the work for a page failed: parser state lost?at line 2\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace tolvane::resolver
