// What the instances share through a real redis-server: answers under hashed keys, the
// stored answer format, one flight per page among many callers, the fallback when a holder
// dies, and the rate limit counted across instances.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "redis/redis_client.h"
#include "redis/shared_cache.h"
#include "redis/shared_flight.h"
#include "redis/shared_rate_limiter.h"
#include "redis/stored_answer.h"
#include "redis_harness.h"

namespace tolvane::testing {
namespace {

using namespace resolver;
using namespace std::chrono_literals;

RedisAddress AddressOf(const RedisServer& redis) {
  std::string error;
  return ParseRedisAddress(redis.Url(), &error).value();
}

RedisOptions Quiet(LogLines& log) {
  RedisOptions options;
  options.log = [&log](const std::string& line) { log.Add(line); };
  return options;
}

std::vector<std::string> AllKeys(RedisClient& client) {
  std::vector<std::string> keys;
  const auto reply = client.Command({"KEYS", "*"});
  for (const auto& element : reply.value().elements) {
    keys.push_back(element.text);
  }
  return keys;
}

TEST(StoredAnswerTest, RoundTripsFoundAndFailedAnswers) {
  StoredAnswer found;
  found.outcome = 0;
  found.found = true;
  found.mediaKind = 2;
  found.media = "https://cdn.example/v/master.m3u8?token=" + std::string(300, 'x');
  found.form = "json-ld";
  StoredAnswer failed;
  failed.outcome = 3;
  failed.message = "The page names no video or audio address.";
  for (const auto& answer : {found, failed}) {
    const auto decoded = DecodeAnswer(EncodeAnswer(answer));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->outcome, answer.outcome);
    EXPECT_EQ(decoded->found, answer.found);
    EXPECT_EQ(decoded->mediaKind, answer.mediaKind);
    EXPECT_EQ(decoded->media, answer.media);
    EXPECT_EQ(decoded->form, answer.form);
    EXPECT_EQ(decoded->message, answer.message);
  }
  // Compact: four bytes of frame and one length byte per short field.
  EXPECT_EQ(EncodeAnswer(failed).size(), 4 + 3 + failed.message.size());
  // Nothing beside the address: the first format, which every instance reads.
  EXPECT_EQ(EncodeAnswer(found)[0], '\x01');

  StoredAnswer detailed = found;
  detailed.others = {{0, "https://cdn.example/v.mp4"}, {1, "https://cdn.example/v.mpd"}};
  detailed.title = "Clip \xC3\xA9";
  detailed.thumbnail = "https://i.example/t.jpg";
  detailed.duration = 61.5;
  const std::string bytes = EncodeAnswer(detailed);
  EXPECT_EQ(bytes[0], '\x02');
  const auto decoded = DecodeAnswer(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->media, detailed.media);
  EXPECT_EQ(decoded->others, detailed.others);
  EXPECT_EQ(decoded->title, detailed.title);
  EXPECT_EQ(decoded->thumbnail, detailed.thumbnail);
  EXPECT_EQ(decoded->duration, 61.5);
  StoredAnswer checked = detailed;
  MediaFacts facts;
  facts.contentType = "application/vnd.apple.mpegurl";
  facts.length = 5'000'000'000;
  facts.headers = {{"Referer", "https://p.example/"}, {"Cookie", "a=1"}};
  facts.stream.variants = {{1920, 1080, 2'500'000, "avc1.640028"}, {{}, {}, 96000, ""}};
  facts.stream.live = true;
  checked.facts = facts;
  const std::string checkedBytes = EncodeAnswer(checked);
  EXPECT_EQ(checkedBytes[0], '\x03');
  const auto checkedBack = DecodeAnswer(checkedBytes);
  ASSERT_TRUE(checkedBack && checkedBack->facts);
  EXPECT_EQ(*checkedBack->facts, facts);
  EXPECT_EQ(checkedBack->others, detailed.others);
  // Facts alone (no other candidate, nothing of the page's) take the third format too.
  StoredAnswer bare = found;
  bare.facts = MediaFacts{};
  EXPECT_EQ(EncodeAnswer(bare)[0], '\x03');
  EXPECT_EQ(DecodeAnswer(EncodeAnswer(bare))->facts, MediaFacts{});
  // Every cut of a third-format value is refused, never read as a shorter answer.
  for (std::size_t cut = 0; cut < checkedBytes.size(); ++cut) {
    EXPECT_FALSE(DecodeAnswer(checkedBytes.substr(0, cut))) << cut;
  }
  StoredAnswer titled = found;
  titled.title = "only a title";
  EXPECT_EQ(DecodeAnswer(EncodeAnswer(titled))->title, "only a title");
  EXPECT_FALSE(DecodeAnswer(EncodeAnswer(titled))->duration);
}

TEST(StoredAnswerTest, RefusesAnythingAWriterDoesNotMake) {
  StoredAnswer found;
  found.found = true;
  found.media = "https://cdn.example/v.mp4";
  found.form = "video";
  const std::string good = EncodeAnswer(found);
  const std::string bad[] = {
      "",
      std::string(1, '\x01'),
      std::string("\x02") + good.substr(1),                    // a later version
      good.substr(0, good.size() - 1),                         // truncated
      good + "x",                                              // trailing bytes
      std::string("\x01\x00\x02\x00\x00\x00\x00", 7),          // unknown flag
      std::string("\x01\x00\x01\x00\x00\x00\x00", 7),          // found without an address
      std::string("\x01\x03\x00\x00\x01x\x00\x00", 8),         // failed with an address
      std::string("\x01\x00\x00\x00\x80\x00\x00\x00", 8),      // a padded length
      std::string("\x01\x00\x00\x00\xff\xff\xff\xff\x7f", 9),  // a huge length
      std::string("\x01\x00\x00\x00\x05"
                  "ab",
                  7),                        // a length past the end
      std::string("\x03") + good.substr(1),  // the third format without its blocks
      std::string("\x04") + good.substr(1),  // a later version still
      // The second format: on a failure; with nothing beside the address; a bad duration flag;
      // more other candidates than any answer holds.
      std::string("\x02\x03\x00\x00\x00\x00\x01x\x01\x00\x00\x00\x00", 13),
      std::string("\x02") + good.substr(1) + std::string("\x00\x00\x00\x00", 4),
      std::string("\x02") + good.substr(1) + std::string("\x00\x01t\x00\x02", 5),
      std::string("\x02") + good.substr(1) + std::string("\x10") +
          [] {
            std::string others;
            for (int i = 0; i < 16; ++i) {
              others += std::string("\x00\x01x", 3);
            }
            return others;
          }() +
          std::string("\x00\x00\x00", 3),
  };
  for (const auto& bytes : bad) {
    EXPECT_FALSE(DecodeAnswer(bytes)) << ::testing::PrintToString(bytes);
  }
}

TEST(SharedCacheTest, RoundTripUnderAHashedKeyWithItsTimeLeft) {
  Housekeeping housekeeping;  // reconnects and lease renewals
  RedisServer redis;
  LogLines log;
  RedisClient one(AddressOf(redis), housekeeping, Quiet(log));
  RedisClient two(AddressOf(redis), housekeeping, Quiet(log));
  SharedAnswerCache first(one);
  SharedAnswerCache second(two);
  const std::string page = "https://video.example/watch?v=secret-token&session=42";

  EXPECT_EQ(second.Find(page).lookup, SharedLookup::kMiss);
  ASSERT_TRUE(first.Store(page, "stored bytes", 30s));
  const auto entry = second.Find(page);
  ASSERT_EQ(entry.lookup, SharedLookup::kHit);
  EXPECT_EQ(entry.value, "stored bytes");
  EXPECT_GT(entry.ttl, 25s);
  EXPECT_LE(entry.ttl, 30s);
  EXPECT_TRUE(first.Store("https://other.example/", "x", 0s));  // keeps nothing
  EXPECT_EQ(second.Find("https://other.example/").lookup, SharedLookup::kMiss);

  const auto keys = AllKeys(one);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], "tolvane:1:answer:" + Sha256Hex(page));
  for (const char* part : {"video.example", "secret", "watch"}) {
    EXPECT_EQ(keys[0].find(part), std::string::npos);
  }
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Twenty callers from four "instances" (a client and a flight each) miss the same page at
// once: one leads, the others wait and get its answer.
TEST(SharedFlightTest, OneLeaderAmongTwentyConcurrentCallers) {
  Housekeeping housekeeping;  // reconnects and lease renewals
  RedisServer redis;
  LogLines log;
  struct Instance {
    Instance(const RedisAddress& address, LogLines& log, Housekeeping& housekeeping)
        : client(address, housekeeping, Quiet(log)), cache(client), flight(client, housekeeping) {}
    RedisClient client;
    SharedAnswerCache cache;
    SharedFlight flight;
  };
  std::vector<std::unique_ptr<Instance>> instances;
  for (int i = 0; i < 4; ++i) {
    instances.push_back(std::make_unique<Instance>(AddressOf(redis), log, housekeeping));
  }
  const std::string page = "https://video.example/one";
  std::atomic<int> leaders{0};
  std::atomic<int> answered{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 20; ++c) {
    callers.emplace_back([&, c] {
      auto& instance = *instances[static_cast<std::size_t>(c % 4)];
      ++ready;
      while (ready < 20) {
        std::this_thread::yield();
      }
      SharedFlight::Lease lease;
      const auto role = instance.flight.Claim(page, lease);
      if (role == SharedFlight::Role::kLeader) {
        ++leaders;
        std::this_thread::sleep_for(300ms);  // the upstream fetch
        instance.cache.Store(page, "the answer", 60s);
        lease.Release();
        ++answered;
        return;
      }
      ASSERT_EQ(role, SharedFlight::Role::kFollower);
      const auto wait = instance.flight.Await(page, std::chrono::steady_clock::now() + 10s);
      ASSERT_EQ(wait.end, SharedFlight::End::kAnswer);
      EXPECT_EQ(wait.entry.value, "the answer");
      ++answered;
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(leaders.load(), 1);
  EXPECT_EQ(answered.load(), 20);
  // The lock is gone, only the answer is left.
  EXPECT_EQ(AllKeys(instances[0]->client).size(), 1u);
}

TEST(SharedFlightTest, ReleasesOnlyItsOwnLockAndRenewsItWhileHeld) {
  Housekeeping housekeeping;  // reconnects and lease renewals
  RedisServer redis;
  LogLines log;
  RedisClient client(AddressOf(redis), housekeeping, Quiet(log));
  FlightOptions options;
  options.lease = 300ms;
  SharedFlight flight(client, housekeeping, options);
  const std::string page = "https://video.example/long";
  const auto lock = SharedFlight::LockOf(page);
  {
    SharedFlight::Lease lease;
    ASSERT_EQ(flight.Claim(page, lease), SharedFlight::Role::kLeader);
    // Work that takes several leases keeps its lock.
    std::this_thread::sleep_for(1000ms);
    SharedFlight::Lease second;
    EXPECT_EQ(flight.Claim(page, second), SharedFlight::Role::kFollower);
    EXPECT_FALSE(second.Held());
    // Someone else's lock now stands under the key (ours ran out, another took it): our
    // release must leave it.
    client.Command({"SET", lock, "another-token", "PX", "60000"});
  }
  const auto after = client.Command({"GET", lock});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, "another-token");
}

// A holder that dies (its lock taken, never renewed or released) holds the others up for one
// lease at most; then they learn the lock is gone and do the work themselves.
TEST(SharedFlightTest, HolderDeathFallsBackAfterTheLeaseRunsOut) {
  Housekeeping housekeeping;  // reconnects and lease renewals
  RedisServer redis;
  LogLines log;
  RedisClient client(AddressOf(redis), housekeeping, Quiet(log));
  SharedFlight flight(client, housekeeping);
  const std::string page = "https://video.example/dead-holder";
  // Measured from before the lock is set, so that no delay of this machine can shorten it.
  const auto start = std::chrono::steady_clock::now();
  client.Command({"SET", SharedFlight::LockOf(page), "dead-process", "NX", "PX", "700"});

  SharedFlight::Lease lease;
  ASSERT_EQ(flight.Claim(page, lease), SharedFlight::Role::kFollower);
  // The lease running out, not the wait's deadline, ends it.
  const auto wait = flight.Await(page, start + 60s);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(wait.end, SharedFlight::End::kLockGone);
  EXPECT_GE(waited, 700ms);
  EXPECT_EQ(flight.Claim(page, lease), SharedFlight::Role::kLeader);

  // A wait is bounded by its deadline, whatever the lock does.
  RedisClient other(AddressOf(redis), housekeeping, Quiet(log));
  SharedFlight elsewhere(other, housekeeping);
  const auto until = std::chrono::steady_clock::now() + 200ms;
  EXPECT_EQ(elsewhere.Await(page, until).end, SharedFlight::End::kDeadline);
  EXPECT_LT(std::chrono::steady_clock::now() - until, 30s);  // a hang guard
}

TEST(SharedFlightTest, RedisGoneMeansWorkAlone) {
  Housekeeping housekeeping;  // reconnects and lease renewals
  auto redis = std::make_unique<RedisServer>();
  LogLines log;
  RedisClient client(AddressOf(*redis), housekeeping, Quiet(log));
  SharedFlight flight(client, housekeeping);
  SharedFlight::Lease held;
  ASSERT_EQ(flight.Claim("https://video.example/a", held), SharedFlight::Role::kLeader);
  redis.reset();
  SharedFlight::Lease lease;
  // The first call finds the connection dead; every later one knows at once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(flight.Claim("https://video.example/b", lease), SharedFlight::Role::kUnavailable);
  }
  EXPECT_EQ(flight.Await("https://video.example/a", std::chrono::steady_clock::now() + 5s).end,
            SharedFlight::End::kUnavailable);
  held.Release();  // unavailable: a no-op, not a throw
}

// Two instances, one client address: the limit holds in all, the wait until a slot frees is
// told, and after the period the client has its full count again.
TEST(SharedRateLimitTest, HoldsAcrossInstancesAndResets) {
  Housekeeping housekeeping;  // reconnects and lease renewals
  RedisServer redis;
  LogLines log;
  RedisClient one(AddressOf(redis), housekeeping, Quiet(log));
  RedisClient two(AddressOf(redis), housekeeping, Quiet(log));
  const RateRule rule{6, 3000ms};
  SharedRateLimiter first(one, rule);
  SharedRateLimiter second(two, rule);

  int allowed = 0;
  Admission refused;
  for (int i = 0; i < 12; ++i) {
    const auto admission = (i % 2 == 0 ? first : second).Admit("192.0.2.7");
    if (admission.allowed) {
      ++allowed;
    } else {
      refused = admission;
    }
  }
  EXPECT_EQ(allowed, 6);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retryAfter, 1s);              // one slot frees every 500 ms
  EXPECT_TRUE(first.Admit("192.0.2.8").allowed);  // another client counts on its own

  std::this_thread::sleep_for(3100ms);
  allowed = 0;
  for (int i = 0; i < 8; ++i) {
    allowed += (i % 2 == 0 ? second : first).Admit("192.0.2.7").allowed ? 1 : 0;
  }
  EXPECT_EQ(allowed, 6);
  for (const auto& key : AllKeys(one)) {
    EXPECT_EQ(key.find("192.0.2"), std::string::npos) << key;
  }
}

TEST(SharedRateLimitTest, CountsLocallyWhileRedisIsGone) {
  Housekeeping housekeeping;  // reconnects and lease renewals
  LogLines log;
  RedisAddress nowhere;
  nowhere.host = "127.0.0.1";
  nowhere.port = FreeLoopbackPort();
  RedisClient client(nowhere, housekeeping, Quiet(log));
  SharedRateLimiter limiter(client, RateRule{3, 60000ms});
  int allowed = 0;
  for (int i = 0; i < 10; ++i) {
    allowed += limiter.Admit("198.51.100.1").allowed ? 1 : 0;
  }
  EXPECT_EQ(allowed, 3);
  const auto refused = limiter.Admit("198.51.100.1");
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retryAfter, 20s);
}

}  // namespace
}  // namespace tolvane::testing
