// The Redis client against a real redis-server: both address forms, deadlines when Redis is
// killed or hangs, one log line each way, and sharing again after a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "redis/redis_client.h"
#include "redis/shared_cache.h"
#include "redis_harness.h"

namespace tolvane::testing {
namespace {

using resolver::Housekeeping;
using resolver::ParseRedisAddress;
using resolver::RedisAddress;
using resolver::RedisClient;
using resolver::RedisOptions;
using resolver::RedisReply;
using resolver::SharedAnswerCache;
using resolver::SharedLookup;
using namespace std::chrono_literals;

RedisAddress Parsed(const std::string& text) {
  std::string error;
  const auto address = ParseRedisAddress(text, &error);
  EXPECT_TRUE(address) << text << ": " << error;
  return address.value_or(RedisAddress{});
}

RedisOptions Quick(LogLines& log) {
  RedisOptions options;
  options.connectTimeout = 200ms;
  options.commandTimeout = 200ms;
  options.retryFirst = 50ms;
  options.retryMost = 400ms;
  options.log = [&log](const std::string& line) { log.Add(line); };
  return options;
}

TEST(RedisAddressTest, ReadsEveryForm) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    const char* socket;
    int database;
    const char* password;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380/2", "127.0.0.1", 6380, "", 2, ""},
      {"redis://cache.internal", "cache.internal", 6379, "", 0, ""},
      {"redis://cache.internal/", "cache.internal", 6379, "", 0, ""},
      {"redis://[::1]:7000/1", "::1", 7000, "", 1, ""},
      {"redis://:s3cret@10.0.0.5:6379/0", "10.0.0.5", 6379, "", 0, "s3cret"},
      {"/run/redis/redis.sock", "", 6379, "/run/redis/redis.sock", 0, ""},
      {"unix:/run/redis/redis.sock?db=3", "", 6379, "/run/redis/redis.sock", 3, ""},
      {"unix:///run/redis.sock", "", 6379, "/run/redis.sock", 0, ""},
  };
  for (const auto& c : cases) {
    const auto address = Parsed(c.text);
    EXPECT_EQ(address.host, c.host) << c.text;
    EXPECT_EQ(address.port, c.port) << c.text;
    EXPECT_EQ(address.socketPath, c.socket) << c.text;
    EXPECT_EQ(address.database, c.database) << c.text;
    EXPECT_EQ(address.password, c.password) << c.text;
    EXPECT_EQ(address.Describe().find("s3cret"), std::string::npos) << c.text;
  }
}

TEST(RedisAddressTest, RefusesMalformedForms) {
  const char* bad[] = {"",
                       "localhost:6379",
                       "http://127.0.0.1:6379",
                       "redis://",
                       "redis://:6379",
                       "redis://host:0",
                       "redis://host:65536",
                       "redis://host:port",
                       "redis://host/db",
                       "redis://host/-1",
                       "redis://[::1",
                       "redis://[::1]x",
                       "redis://ho st",
                       "redis://user@host",
                       "relative/path.sock",
                       "unix:relative.sock",
                       "unix:/run/r.sock?database=1",
                       "/"};
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(ParseRedisAddress(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  const std::string longPath = "/" + std::string(200, 'a');
  std::string error;
  EXPECT_FALSE(ParseRedisAddress(longPath, &error));
}

TEST(RedisClientTest, RoundTripOverTcpAndUnixSocket) {
  Housekeeping housekeeping;  // reconnects and lease renewals
  RedisServer redis;
  LogLines log;
  RedisClient tcp(Parsed(redis.Url()), housekeeping, Quick(log));
  RedisClient unix(Parsed("unix:" + redis.Socket() + "?db=1"), housekeeping, Quick(log));
  ASSERT_TRUE(tcp.Available());
  ASSERT_TRUE(unix.Available());

  const std::string binary("a\0b\r\n", 5);
  auto set = tcp.Command({"SET", "k", binary});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->type, RedisReply::Type::kStatus);
  const auto got = tcp.Command({"GET", "k"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, binary);
  // Database 1 is another key space.
  const auto other = unix.Command({"GET", "k"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->type, RedisReply::Type::kNil);
  // A Redis error is an answer, not unavailability.
  const auto wrong = tcp.Command({"INCR", "k"});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->type, RedisReply::Type::kError);
  EXPECT_TRUE(tcp.Available());
  EXPECT_EQ(log.Count("unavailable"), 0);
}

TEST(RedisClientTest, NoRedisAtStartIsUnavailableAtOnceAndSaidOnce) {
  Housekeeping housekeeping;  // reconnects and lease renewals
  LogLines log;
  RedisAddress address;
  address.host = "127.0.0.1";
  address.port = FreeLoopbackPort();
  RedisClient client(address, housekeeping, Quick(log));
  EXPECT_FALSE(client.Available());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(client.Command({"PING"}));
  }
  // Each call would wait out the 200 ms connect time-out if it tried (200 s in all): a hang
  // guard, far from any machine's speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  std::this_thread::sleep_for(300ms);  // a few reconnect rounds
  EXPECT_EQ(log.Count("unavailable"), 1);
}

// Workers keep calling while Redis is killed, restarted, paused and resumed: no call throws or
// outlives its deadline by much, Redis's absence is said once and its return once per outage,
// and after each return what one client stores another finds.
TEST(RedisClientTest, KilledPausedAndRestartedRedisNeverHoldsACallerUp) {
  Housekeeping housekeeping;  // reconnects and lease renewals
  RedisServer redis;
  LogLines log;
  std::atomic<bool> up{false};
  auto options = Quick(log);
  options.availabilityChanged = [&up](bool available) { up = available; };
  RedisClient writer(Parsed(redis.Url()), housekeeping, options);
  RedisClient reader(Parsed("unix:" + redis.Socket()), housekeeping, Quick(log));
  SharedAnswerCache writes(writer);
  SharedAnswerCache reads(reader);
  ASSERT_TRUE(up);

  std::atomic<bool> stop{false};
  std::atomic<long long> slowest{0};
  std::atomic<int> calls{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      const std::string key = "page-" + std::to_string(w);
      for (int i = 0; !stop && i < 200000; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (i % 2 == 0) {
          writes.Store(key, "answer", 60s);
        } else {
          (void)reads.Find(key);
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
        slowest = std::max<long long>(slowest.load(), took);
        ++calls;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  const auto sharing = [&] {
    return writes.Store("probe", "v", 60s) && reads.Find("probe").lookup == SharedLookup::kHit;
  };
  std::this_thread::sleep_for(200ms);
  redis.Kill();
  ASSERT_TRUE(WaitFor([&] { return !writer.Available() && !reader.Available() && !up; }, 5s));
  EXPECT_EQ(reads.Find("page-0").lookup, SharedLookup::kUnavailable);
  std::this_thread::sleep_for(300ms);
  redis.Start();
  ASSERT_TRUE(WaitFor([&] { return sharing() && up; }, 10s));

  // Hung, not gone: the connections stay open and nothing answers.
  redis.Pause();
  ASSERT_TRUE(WaitFor([&] { return !writer.Available() && !reader.Available(); }, 5s));
  // Unavailable calls return at once: 100 of them that each waited out the 200 ms command
  // time-out would take 20 s.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(reads.Find("page-0").lookup, SharedLookup::kUnavailable);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Paused longer than the bound below, so that a call held up by the pause would show.
  std::this_thread::sleep_for(6s);
  redis.Resume();
  ASSERT_TRUE(WaitFor(sharing, 10s));
  stop = true;
  for (auto& worker : workers) {
    worker.join();
  }
  EXPECT_GT(calls.load(), 100);
  // A command timeout of 200 ms, the connect timeout of 200 ms for a fresh connection: a call
  // that waited for Redis would have waited out the 6 s pause. A hang guard, not a timing.
  EXPECT_LT(slowest.load(), 5000);
  EXPECT_EQ(log.Count("unavailable"), 4);  // two clients, two outages
  EXPECT_EQ(log.Count("available again"), 4);
}

}  // namespace
}  // namespace tolvane::testing
