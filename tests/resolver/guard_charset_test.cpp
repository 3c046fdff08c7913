// The SSRF guard's address classes.
#include <gtest/gtest.h>

#include "fetch/ssrf_guard.h"
#include "url/url.h"

namespace tolvane::resolver {
namespace {

TEST(SsrfGuard, RefusesEveryNonPublicClass) {
  const struct {
    const char* address;
    // False also covers text that is no address at all, so a parse failure must count as refused.
    bool isPublic;
  } rows[] = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"2606:4700::1111", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"192.0.0.8", false},
      {"::", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::127.0.0.1", false},
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::8.8.8.8", true},
      {"2002:7f00:1::", false},
      {"2002:0808:0808::", true},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"2001::1", false},
      {"100::1", false},
      {"3fff::1", false},
      {"not an address", false},
  };
  for (const auto& row : rows) {
    // EXPECT rather than ASSERT lets later rows run after a mismatch; the streamed address tells
    // which row failed.
    EXPECT_EQ(IsPublicAddressText(row.address), row.isPublic) << row.address;
  }
}

}  // namespace
}  // namespace tolvane::resolver
