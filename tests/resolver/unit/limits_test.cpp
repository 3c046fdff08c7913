// Whose work a request is counted as, and the in-memory cell rate.
#include <gtest/gtest.h>

#include "limits/client_address.h"
#include "limits/rate_limiter.h"

namespace tolvane::testing {
namespace {

using namespace resolver;
using namespace std::chrono_literals;

TEST(ClientAddressTest, TrustsForwardedForOnlyFromTrustedProxies) {
  TrustedProxies trusted;
  ASSERT_TRUE(trusted.Add("127.0.0.1"));
  ASSERT_TRUE(trusted.Add("10.1.0.0/16"));
  ASSERT_TRUE(trusted.Add("fd00::/8"));
  struct Case {
    const char* peer;
    const char* forwardedFor;
    const char* client;  // "" for none
  };
  const std::string commas(100000, ',');
  const Case cases[] = {
      // Not a proxy: whatever it claims, it is the client.
      {"203.0.113.9", "198.51.100.1", "203.0.113.9"},
      {"203.0.113.9", "127.0.0.1", "203.0.113.9"},
      {"[2001:db8::5]:4431", "198.51.100.1", "2001:db8::5"},
      // A trusted proxy with no header is itself the client.
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", " , ", "127.0.0.1"},
      // nginx appends what it saw: the right-most entry.
      {"127.0.0.1", "198.51.100.1", "198.51.100.1"},
      // A forged left part is never believed.
      {"127.0.0.1", "1.2.3.4, 198.51.100.1", "198.51.100.1"},
      {"127.0.0.1", "127.0.0.1, 198.51.100.1", "198.51.100.1"},
      // Trusted hops are skipped from the right; the first untrusted one is the client.
      {"127.0.0.1", "1.2.3.4, 198.51.100.1, 10.1.2.3", "198.51.100.1"},
      {"::ffff:127.0.0.1", "198.51.100.1,fd12::1", "198.51.100.1"},
      // Only trusted hops: the left-most of them, which a proxy of ours wrote.
      {"127.0.0.1", "10.1.0.7, 10.1.0.8", "10.1.0.7"},
      // Garbage ends the walk at the last trusted hop: never a client's invention.
      {"127.0.0.1", "198.51.100.1, unknown", "127.0.0.1"},
      {"127.0.0.1", "198.51.100.1, 10.1.0.9, <script>", "127.0.0.1"},
      {"127.0.0.1", "1.2.3.4, 0x7f.1, 10.1.0.9", "10.1.0.9"},
      {"127.0.0.1", commas.c_str(), "127.0.0.1"},
      // Ports and brackets as some proxies write them.
      {"127.0.0.1", "198.51.100.1:5123", "198.51.100.1"},
      {"127.0.0.1", "[2001:db8::1]:443", "2001:db8::1"},
      {"127.0.0.1", "2001:db8::1", "2001:db8::1"},
      // A peer that is no address gives none.
      {"", "198.51.100.1", ""},
      {"localhost", "198.51.100.1", ""},
  };
  for (const auto& c : cases) {
    const auto client = ClientAddress(c.peer, c.forwardedFor, trusted);
    EXPECT_EQ(client ? client->Text() : "", c.client)
        << c.peer << " / " << std::string(c.forwardedFor).substr(0, 60);
  }
  TrustedProxies none;
  EXPECT_EQ(ClientAddress("127.0.0.1", "198.51.100.1", none)->Text(), "127.0.0.1");
}

TEST(ClientAddressTest, TrustedProxyFormsAndRateKeys) {
  TrustedProxies trusted;
  for (const char* bad : {"", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/x", "proxy",
                          "10.0.0.0/8/8", "010.0.0.1", "1.2.3"}) {
    EXPECT_FALSE(trusted.Add(bad)) << bad;
  }
  EXPECT_TRUE(trusted.Empty());
  ASSERT_TRUE(trusted.Add("192.168.4.0/22"));
  EXPECT_TRUE(trusted.Contains(*ParseIpAddress("192.168.7.255")));
  EXPECT_FALSE(trusted.Contains(*ParseIpAddress("192.168.8.0")));
  EXPECT_FALSE(trusted.Contains(*ParseIpAddress("::c0a8:401")));  // IPv4-compatible is not v4

  EXPECT_EQ(RateKey(*ParseIpAddress("198.51.100.1")), "198.51.100.1");
  EXPECT_EQ(RateKey(*ParseIpAddress("2001:db8:1:2:aaaa::1")), "2001:db8:1:2::/64");
  EXPECT_EQ(RateKey(*ParseIpAddress("2001:db8:1:2:bbbb::9")), "2001:db8:1:2::/64");
}

TEST(LocalRateLimiterTest, CellRateAdmitsABurstThenOneASlot) {
  using Clock = LocalRateLimiter::Clock;
  LocalRateLimiter limiter(RateRule{60, 60000ms});
  const auto start = Clock::now();
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(limiter.AdmitAt("a", start).allowed) << i;
  }
  const auto refused = limiter.AdmitAt("a", start);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retryAfter, 1s);
  EXPECT_TRUE(limiter.AdmitAt("b", start).allowed);
  EXPECT_FALSE(limiter.AdmitAt("a", start + 999ms).allowed);
  EXPECT_TRUE(limiter.AdmitAt("a", start + 1000ms).allowed);
  EXPECT_FALSE(limiter.AdmitAt("a", start + 1000ms).allowed);
  // A full period later the whole burst is there again, and the table has let the client go.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(limiter.AdmitAt("a", start + 61s).allowed) << i;
  }
  LocalRateLimiter none(RateRule{0, 60000ms});
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(none.AdmitAt("a", start).allowed);
  }
  EXPECT_EQ(none.Clients(), 0u);
}

TEST(LocalRateLimiterTest, RetryAfterIsTheWaitForTheNextSlot) {
  const struct {
    std::size_t count;
    long long periodMs;
    long long retrySeconds;
  } cases[] = {{1, 60000, 60}, {2, 60000, 30}, {60, 60000, 1}, {1000, 60000, 1}, {7, 60000, 9}};
  const auto start = LocalRateLimiter::Clock::now();
  for (const auto& c : cases) {
    LocalRateLimiter limiter(RateRule{c.count, std::chrono::milliseconds(c.periodMs)});
    for (std::size_t i = 0; i < c.count; ++i) {
      ASSERT_TRUE(limiter.AdmitAt("x", start).allowed);
    }
    const auto refused = limiter.AdmitAt("x", start);
    EXPECT_FALSE(refused.allowed) << c.count;
    EXPECT_EQ(refused.retryAfter.count(), c.retrySeconds) << c.count;
  }
}

TEST(LocalRateLimiterTest, AFloodOfAddressesNeitherGrowsTheTableNorEscapes) {
  const auto start = LocalRateLimiter::Clock::now();
  LocalRateLimiter limiter(RateRule{2, 60000ms}, 100);
  int allowed = 0;
  for (int i = 0; i < 10000; ++i) {
    allowed += limiter.AdmitAt("client-" + std::to_string(i), start).allowed ? 1 : 0;
  }
  EXPECT_LE(limiter.Clients(), 100u);
  EXPECT_EQ(allowed, 100 + 2);  // each tracked client its one, the rest two in all
  // When their periods are over, the table is swept and new clients are told apart again.
  EXPECT_TRUE(limiter.AdmitAt("late", start + 61s).allowed);
  EXPECT_LE(limiter.Clients(), 2u);
}

}  // namespace
}  // namespace tolvane::testing
