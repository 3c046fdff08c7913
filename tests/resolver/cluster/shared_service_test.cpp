// Two ResolveService "instances" in this process with one real Redis and one page source
// behind the seam: what one resolved the other answers, with every field; what one is at work
// on the other waits for; failures are shared by neither; the rate limit is asked only for
// work.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "fake_source.h"
#include "redis/redis_client.h"
#include "redis_harness.h"
#include "service/resolve_service.h"

namespace tolvane::testing {
namespace {

using namespace resolver;
using namespace std::chrono_literals;
using resolver::testing::FakeSource;

// Each instance owns its source; both forward to one origin.
class Forward final : public PageSource {
 public:
  Forward(FakeSource& origin, FetchOptions options) : origin_(origin), options_(options) {}
  FetchResult Fetch(const Url& address, std::chrono::steady_clock::time_point deadline) override {
    return origin_.Fetch(address, deadline);
  }
  const FetchOptions& Options() const override { return options_; }

 private:
  FakeSource& origin_;
  const FetchOptions options_;
};

Url U(const std::string& text) {
  return ParseUrl(text).value();
}

struct Instance {
  Instance(FakeSource& origin, const RedisServer& redis, LogLines& log, bool allowPrivate = false)
      : policy({.allowPrivate = allowPrivate, .publicForTests = {}}),
        client(ParseRedisAddress(redis.Url(), nullptr).value(), Quiet(log)) {
    ServiceSeams seams;
    seams.policy = &policy;
    seams.source = std::make_unique<Forward>(origin, FetchOptions{});
    seams.redis = &client;
    seams.metrics = &metrics;
    ServiceOptions options;
    options.maxFetches = 4;
    service = std::make_unique<ResolveService>(options, std::move(seams));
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

// An instance that may answer private addresses shares its answers, but a guarded instance
// judges what it takes from Redis as it judges its own.
TEST(SharedServiceTest, AGuardedInstanceRefusesAPrivateAnswerItFindsInRedis) {
  RedisServer redis;
  LogLines log;
  FakeSource origin;
  Instance open(origin, redis, log, true);
  Instance guarded(origin, redis, log);
  origin.ServeVideo("https://video.example/lan", "http://192.168.1.20/v.mp4");
  CacheUse use{};
  EXPECT_EQ(open.service->Resolve(U("https://video.example/lan"), &use)->outcome.error,
            ResolveError::kNone);
  EXPECT_EQ(guarded.service->Resolve(U("https://video.example/lan"), &use)->outcome.error,
            ResolveError::kRefused);
  EXPECT_EQ(origin.Fetches("https://video.example/lan"), 1u);
  EXPECT_FALSE(guarded.service->Cached(U("https://video.example/lan")));
}

TEST(SharedServiceTest, WhatOneIsAtWorkOnTheOtherWaitsFor) {
  RedisServer redis;
  LogLines log;
  FakeSource origin;
  Instance a(origin, redis, log);
  Instance b(origin, redis, log);
  origin.ServeVideo("https://video.example/slow", "https://cdn.example/slow.mp4");
  origin.Close();
  CacheUse use{};
  auto first = std::async(std::launch::async, [&] {
    return a.service->Resolve(U("https://video.example/slow"), &use);
  });
  ASSERT_TRUE(origin.WaitForRunning(1));
  CacheUse otherUse{};
  auto second = std::async(std::launch::async, [&] {
    return b.service->Resolve(U("https://video.example/slow"), &otherUse);
  });
  // B's worker takes the page, finds A's lock and waits on it instead of fetching.
  ASSERT_TRUE(WaitFor([&] { return b.metrics.inFlight.Value() == 1; }, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(origin.Fetches("https://video.example/slow"), 1u);
  origin.Open();
  ASSERT_TRUE(first.get()->outcome.found);
  ASSERT_TRUE(second.get()->outcome.found);
  EXPECT_EQ(origin.Fetches("https://video.example/slow"), 1u);
  EXPECT_NE(b.metrics.Render().find("tolvane_resolver_shared_waits_total{scope=\"cluster\"} 1"),
            std::string::npos);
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
