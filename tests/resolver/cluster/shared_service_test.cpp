// Two ResolveService "instances" in this process with one real Redis and one page source
// behind the seam: what one resolved the other answers, with every field; what one is at work
// on the other waits for; failures are shared by neither; the rate limit is asked only for
// work; an instance under a stricter address rule never answers from what a more permissive
// one left in Redis.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "fake_source.h"
#include "housekeeping/housekeeping.h"
#include "metrics/resolver_metrics.h"
#include "redis/redis_client.h"
#include "redis/redis_shared_tier.h"
#include "redis/shared_cache.h"
#include "redis/shared_flight.h"
#include "redis/stored_answer.h"
#include "redis_harness.h"
#include "service/resolve_service.h"

namespace tolvane::testing {
namespace {

using namespace resolver;
using namespace std::chrono_literals;
using resolver::testing::FakeSource;

// Each instance owns its source; both forward to one origin. A host its rule refuses is
// refused before the origin is asked, as the real fetch does.
class Forward final : public PageSource {
 public:
  Forward(FakeSource& origin, FetchOptions options, const AddressPolicy& policy)
      : origin_(origin), options_(options), policy_(policy) {}
  FetchResult Fetch(const Url& address, std::chrono::steady_clock::time_point deadline) override {
    if (!policy_.AllowsHost(address.host)) {
      FetchResult refused;
      refused.error = FetchError::kRefused;
      refused.message = "the page's host is on a private network address";
      return refused;
    }
    return origin_.Fetch(address, deadline);
  }
  MediaCheck CheckMedia(const Url& candidate, const MediaCheckRequest& request,
                        std::chrono::steady_clock::time_point deadline) override {
    return origin_.CheckMedia(candidate, request, deadline);
  }
  const FetchOptions& Options() const override { return options_; }

 private:
  FakeSource& origin_;
  const FetchOptions options_;
  const AddressPolicy& policy_;
};

Url U(const std::string& text) {
  return ParseUrl(text).value();
}

struct Instance {
  Instance(FakeSource& origin, const RedisServer& redis, LogLines& log, bool allowPrivate = false,
           ServiceOptions options = Small())
      : policy({.allowPrivate = allowPrivate, .publicForTests = {}}),
        client(ParseRedisAddress(redis.Url(), nullptr).value(), housekeeping, Quiet(log)) {
    ServiceSeams seams;
    seams.policy = &policy;
    seams.source = std::make_unique<Forward>(origin, FetchOptions{}, policy);
    seams.shared = MakeRedisSharedTier(client, housekeeping);
    seams.metrics = &metrics;
    service = std::make_unique<ResolveService>(options, std::move(seams));
  }
  static ServiceOptions Small() {
    ServiceOptions options;
    options.maxFetches = 4;
    return options;
  }
  static RedisOptions Quiet(LogLines& log) {
    RedisOptions options;
    options.log = [&log](const std::string& line) { log.Add(line); };
    return options;
  }
  double Count(metrics::CacheLevel level) {
    const std::string text = metrics.Render();
    const std::string series = std::string("tolvane_resolver_cache_hits_total{level=\"") +
                               (level == metrics::CacheLevel::kMemory ? "memory" : "redis") +
                               "\"} ";
    const auto at = text.find(series);
    return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size()));
  }

  metrics::ResolverMetrics metrics;
  AddressPolicy policy;
  Housekeeping housekeeping;
  RedisClient client;
  std::unique_ptr<ResolveService> service;
};

TEST(SharedServiceTest, WhatOneResolvedTheOtherAnswersWithEveryField) {
  RedisServer redis;
  LogLines log;
  FakeSource origin;
  Instance a(origin, redis, log);
  Instance b(origin, redis, log);
  origin.ServeVideo("https://video.example/a", "https://cdn.example/v/master.m3u8?t=1");
  origin.Serve("https://video.example/empty", FakeSource::Page{"<p>no video here</p>"});
  origin.Serve("https://video.example/down", FakeSource::Page{"", FetchError::kNetwork});

  CacheUse use{};
  const auto first = a.service->Resolve(U("https://video.example/a#t=3"), &use);
  const auto second = b.service->Resolve(U("https://video.example/a"), &use);
  ASSERT_TRUE(first->outcome.found && second->outcome.found);
  EXPECT_EQ(second->outcome.found->media.href, first->outcome.found->media.href);
  EXPECT_EQ(second->outcome.found->kind, MediaKind::kHls);
  EXPECT_EQ(second->outcome.found->form, first->outcome.found->form);
  EXPECT_EQ(origin.Fetches("https://video.example/a"), 1u);
  EXPECT_EQ(b.Count(metrics::CacheLevel::kRedis), 1);
  // Now in B's memory too.
  EXPECT_TRUE(b.service->Cached(U("https://video.example/a")));

  // The other candidates and what the page says of its video come through Redis too.
  origin.Serve("https://video.example/detailed",
               FakeSource::Page{R"(<title>Clip &#233;</title><meta property="og:image"
                 content="https://i.example/t.jpg"><meta property="video:duration" content="90.5">
                 <meta property="og:video" content="https://cdn.example/o.mpd">
                 <video src="https://cdn.example/v.mp4"></video>)"});
  const auto detailedA = a.service->Resolve(U("https://video.example/detailed"), &use);
  const auto detailedB = b.service->Resolve(U("https://video.example/detailed"), &use);
  EXPECT_EQ(use, CacheUse::kRedis);
  for (const auto* answer : {detailedA.get(), detailedB.get()}) {
    ASSERT_TRUE(answer->outcome.found);
    ASSERT_EQ(answer->outcome.candidates.size(), 2u);
    EXPECT_EQ(answer->outcome.candidates[0].media.href, "https://cdn.example/v.mp4");
    EXPECT_EQ(answer->outcome.candidates[1].media.href, "https://cdn.example/o.mpd");
    EXPECT_EQ(answer->outcome.candidates[1].kind, MediaKind::kDash);
    EXPECT_EQ(answer->outcome.details.title, "Clip \xC3\xA9");
    ASSERT_TRUE(answer->outcome.details.thumbnail);
    EXPECT_EQ(answer->outcome.details.thumbnail->href, "https://i.example/t.jpg");
    EXPECT_EQ(answer->outcome.details.duration, 90.5);
  }

  // "No media" is an answer that lasts: shared. A failure is not: each tries.
  EXPECT_EQ(a.service->Resolve(U("https://video.example/empty"), &use)->outcome.error,
            ResolveError::kNoMedia);
  EXPECT_EQ(b.service->Resolve(U("https://video.example/empty"), &use)->outcome.error,
            ResolveError::kNoMedia);
  EXPECT_EQ(origin.Fetches("https://video.example/empty"), 1u);
  EXPECT_EQ(a.service->Resolve(U("https://video.example/down"), &use)->outcome.error,
            ResolveError::kFetchFailed);
  EXPECT_EQ(b.service->Resolve(U("https://video.example/down"), &use)->outcome.error,
            ResolveError::kFetchFailed);
  EXPECT_EQ(origin.Fetches("https://video.example/down"), 2u);
}

// An instance with --allow-private and a guarded one share a Redis. What the permissive one
// resolved must never become the guarded one's answer: a private page (refused alone: 403),
// media found through a private frame (passed over alone: 422), media on a private host
// (refused: 403). The guarded one judges the page's host before any cache, and the answers of
// the two rules stand apart in Redis, locks included.
TEST(SharedServiceTest, APermissiveInstanceNeverFillsAGuardedOnesAnswers) {
  RedisServer redis;
  LogLines log;
  FakeSource origin;
  Instance open(origin, redis, log, true);
  Instance guarded(origin, redis, log);
  origin.ServeVideo("http://192.168.1.20/page", "https://cdn.example/lan.mp4");
  origin.Serve("https://video.example/framed",
               FakeSource::Page{"<iframe src=\"http://10.0.0.7/player\"></iframe>"});
  origin.ServeVideo("http://10.0.0.7/player", "https://cdn.example/framed.mp4");
  origin.ServeVideo("https://video.example/lan", "http://192.168.1.20/v.mp4");
  const struct {
    const char* page;
    ResolveError guardedError;
    std::size_t fetches;  // of the page itself, by both
  } rows[] = {
      {"http://192.168.1.20/page", ResolveError::kRefused, 1},
      {"https://video.example/framed", ResolveError::kNoMedia, 2},
      {"https://video.example/lan", ResolveError::kRefused, 2},
  };
  CacheUse use{};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.page);
    EXPECT_EQ(open.service->Resolve(U(row.page), &use)->outcome.error, ResolveError::kNone);
    const auto answer = guarded.service->Resolve(U(row.page), &use);
    EXPECT_EQ(answer->outcome.error, row.guardedError) << answer->outcome.message;
    EXPECT_NE(use, CacheUse::kRedis);
    EXPECT_EQ(origin.Fetches(row.page), row.fetches);
    EXPECT_EQ(
        open.client.Command({"EXISTS", SharedAnswerCache::KeyOf(row.page, "private")})->integer, 1);
  }
  EXPECT_EQ(origin.Fetches("http://10.0.0.7/player"), 1u);  // by the permissive one alone
  EXPECT_FALSE(guarded.service->Cached(U("https://video.example/lan")));
  EXPECT_EQ(guarded.Count(metrics::CacheLevel::kRedis), 0);
  // The page's host is judged before the memory cache too.
  EXPECT_FALSE(guarded.service->Cached(U("http://192.168.1.20/page")));
  EXPECT_TRUE(open.service->Cached(U("http://192.168.1.20/page")));
  // The guarded one's own "no media" stands in its own part of Redis.
  EXPECT_EQ(
      open.client
          .Command({"EXISTS", SharedAnswerCache::KeyOf("https://video.example/framed", "guarded")})
          ->integer,
      1);
}

// Whatever stands in the guarded part of Redis (a value written by another version, or by
// hand) is judged as the instance's own answers are: media on a private host is refused.
TEST(SharedServiceTest, AGuardedInstanceRefusesAPrivateAnswerItFindsInRedis) {
  RedisServer redis;
  LogLines log;
  FakeSource origin;
  Instance guarded(origin, redis, log);
  SharedAnswer planted;
  planted.found = true;
  planted.mediaKind = static_cast<std::uint8_t>(MediaKind::kFile);
  planted.media = "http://192.168.1.20/v.mp4";
  planted.form = "video";
  ASSERT_EQ(guarded.client
                .Command({"SET", SharedAnswerCache::KeyOf("https://video.example/lan", "guarded"),
                          EncodeAnswer(planted), "PX", "60000"})
                ->type,
            RedisReply::Type::kStatus);
  CacheUse use{};
  EXPECT_EQ(guarded.service->Resolve(U("https://video.example/lan"), &use)->outcome.error,
            ResolveError::kRefused);
  EXPECT_EQ(origin.Fetches("https://video.example/lan"), 0u);
  EXPECT_FALSE(guarded.service->Cached(U("https://video.example/lan")));
}

// Fragments aside: A at work on P#a holds the lock of P, which B, asked for P#b, waits on.
TEST(SharedServiceTest, WhatOneIsAtWorkOnTheOtherWaitsFor) {
  RedisServer redis;
  LogLines log;
  FakeSource origin;
  Instance a(origin, redis, log);
  Instance b(origin, redis, log);
  const std::string page = "https://video.example/slow";
  origin.ServeVideo(page, "https://cdn.example/slow.mp4");
  origin.Close();
  CacheUse use{};
  auto first =
      std::async(std::launch::async, [&] { return a.service->Resolve(U(page + "#a"), &use); });
  ASSERT_TRUE(origin.WaitForRunning(1));
  EXPECT_EQ(a.client.Command({"EXISTS", SharedFlight::LockOf(page, "guarded")})->integer, 1);
  CacheUse otherUse{};
  auto second =
      std::async(std::launch::async, [&] { return b.service->Resolve(U(page + "#b"), &otherUse); });
  // B's worker takes the page, finds A's lock and waits on it instead of fetching.
  ASSERT_TRUE(WaitFor([&] { return b.metrics.inFlight.Value() == 1; }, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(origin.Fetches(page), 1u);
  origin.Open();
  ASSERT_TRUE(first.get()->outcome.found);
  ASSERT_TRUE(second.get()->outcome.found);
  EXPECT_EQ(otherUse, CacheUse::kShared);
  EXPECT_EQ(origin.Fetches(page), 1u);
  EXPECT_NE(b.metrics.Render().find("tolvane_resolver_shared_waits_total{scope=\"cluster\"} 1"),
            std::string::npos);
  // One answer in Redis, under the address without fragment.
  EXPECT_EQ(a.client.Command({"EXISTS", SharedAnswerCache::KeyOf(page, "guarded")})->integer, 1);
  EXPECT_EQ(a.client.Command({"DBSIZE"})->integer, 1);
}

// An answer copied from Redis is kept in memory no longer than Redis still keeps it, however
// long the instance's own cache time: the entry's age is the same on every instance.
TEST(SharedServiceTest, AnAnswerFromRedisLivesInMemoryNoLongerThanInRedis) {
  RedisServer redis;
  LogLines log;
  FakeSource origin;
  ServiceOptions lasting = Instance::Small();
  lasting.cacheTtl = std::chrono::hours(1);
  Instance a(origin, redis, log, false, lasting);
  Instance b(origin, redis, log, false, lasting);
  const std::string page = "https://video.example/brief";
  origin.ServeVideo(page, "https://cdn.example/brief.mp4");
  CacheUse use{};
  ASSERT_EQ(a.service->Resolve(U(page), &use)->outcome.error, ResolveError::kNone);
  const std::string key = SharedAnswerCache::KeyOf(page, "guarded");
  ASSERT_EQ(a.client.Command({"PEXPIRE", key, "5000"})->integer, 1);
  ASSERT_EQ(b.service->Resolve(U(page), &use)->outcome.error, ResolveError::kNone);
  ASSERT_EQ(use, CacheUse::kRedis);
  ASSERT_TRUE(WaitFor([&] { return a.client.Command({"EXISTS", key})->integer == 0; }, 30s));
  EXPECT_TRUE(WaitFor([&] { return !b.service->Cached(U(page)); }, 30s)) << "kept for its own hour";
  EXPECT_TRUE(a.service->Cached(U(page)));  // found there: its own hour
}

// Redis keeps an answer as long as this instance would: until a margin before its signed
// address expires (ten minutes left: 540 s), and not at all for a page that says no-store.
TEST(SharedServiceTest, RedisKeepsAnAnswerNoLongerThanItsAddressAndPageAllow) {
  RedisServer redis;
  LogLines log;
  FakeSource origin;
  ServiceOptions lasting = Instance::Small();
  lasting.cacheTtl = std::chrono::hours(1);
  Instance a(origin, redis, log, false, lasting);
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                           (std::chrono::system_clock::now() + 600s).time_since_epoch())
                           .count();
  const struct {
    const char* page;
    FakeSource::Page serve;
    long long mostMs;  // 0: not kept
    long long leastMs;
  } rows[] = {
      {"https://video.example/plain",
       {"<video src=https://cdn.example/p.mp4></video>"},
       3600000,
       540001},
      {"https://video.example/signed",
       {"<video src=\"https://cdn.example/s.mp4?Expires=" + std::to_string(expires) +
        "&Signature=x\"></video>"},
       540000,
       1},
      {"https://video.example/no-store",
       {"<video src=https://cdn.example/n.mp4></video>", FetchError::kNone, false, "no-store"},
       0,
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.page);
    origin.Serve(row.page, row.serve);
    CacheUse use{};
    ASSERT_EQ(a.service->Resolve(U(row.page), &use)->outcome.error, ResolveError::kNone);
    const auto left = a.client.Command({"PTTL", SharedAnswerCache::KeyOf(row.page, "guarded")});
    ASSERT_TRUE(left);
    if (row.mostMs == 0) {
      EXPECT_EQ(left->integer, -2);  // no such key
    } else {
      EXPECT_LE(left->integer, row.mostMs);
      EXPECT_GE(left->integer, row.leastMs);
    }
  }
}

TEST(SharedServiceTest, TheRateLimitIsAskedOnlyForWork) {
  RedisServer redis;
  LogLines log;
  FakeSource origin;
  Instance a(origin, redis, log);
  Instance b(origin, redis, log);
  origin.ServeVideo("https://video.example/r", "https://cdn.example/r.mp4");
  std::atomic<int> asked{0};
  const auto submit = [&](Instance& instance, const std::string& page, bool allow) {
    std::promise<AnswerRef> answer;
    instance.service->Submit(
        U(page), std::chrono::steady_clock::now() + 10s,
        [&answer](AnswerRef ref, CacheUse) { answer.set_value(std::move(ref)); },
        [&asked, allow]() noexcept {
          ++asked;
          return allow ? Admission{} : Admission{false, std::chrono::seconds(7)};
        });
    return answer.get_future().get();
  };
  const auto refused = submit(a, "https://video.example/r", false);
  EXPECT_EQ(refused->outcome.error, ResolveError::kRateLimited);
  EXPECT_EQ(refused->outcome.retryAfter, 7s);
  EXPECT_EQ(origin.Fetches("https://video.example/r"), 0u);
  EXPECT_EQ(submit(a, "https://video.example/r", true)->outcome.error, ResolveError::kNone);
  EXPECT_EQ(asked.load(), 2);
  // From B's Redis level, and then from A's memory: no work, no question.
  EXPECT_EQ(submit(b, "https://video.example/r", false)->outcome.error, ResolveError::kNone);
  EXPECT_EQ(submit(a, "https://video.example/r", false)->outcome.error, ResolveError::kNone);
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(origin.Fetches("https://video.example/r"), 1u);
}

}  // namespace
}  // namespace tolvane::testing
