// The address policy: the classes of addresses refused, the names that stand for loopback,
// and the service's own addresses and names.
#include <gtest/gtest.h>
#include <socket_headers.h>

#include "address/address_policy.h"
#include "url/url.h"

namespace tolvane::resolver {
namespace {

TEST(SsrfGuard, RefusesEveryNonPublicClass) {
  const struct {
    const char* address;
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
      {"198.19.255.254", false},  // the whole benchmarking /15
      {"198.20.0.1", true},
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
    EXPECT_EQ(IsPublicAddressText(row.address), row.isPublic) << row.address;
  }
}

// Expects a valid dotted IPv4 address. The port is converted to network byte order, as socket
// calls take it.
sockaddr_in In4(const char* text, unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

// Builds the socket address a connect would use and asks the policy about it. A colon marks the
// text as IPv6, since dotted IPv4 has none.
bool Connects(const AddressPolicy& policy, const char* text, unsigned short port) {
  if (std::string_view(text).find(':') != std::string_view::npos) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &address.sin6_addr);
    return policy.AllowsConnection(reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  const sockaddr_in address = In4(text, port);
  return policy.AllowsConnection(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

TEST(AddressPolicy, HostNamesThatStandForLoopbackOrTheServiceAreRefused) {
  const AddressPolicy guarded;
  // Private addresses are open here, so whatever this policy refuses below is refused for being
  // the service itself.
  AddressPolicy permissive({.allowPrivate = true, .publicForTests = {}});
  // The names are noted with a port and in mixed case, but the rows ask without a port and in
  // other cases: a name is matched by host alone.
  permissive.NoteServiceName("Resolver.Example:8443");
  permissive.NoteServiceName("[2001:db8::5]:80");
  AddressPolicy forTests({.allowPrivate = false, .publicForTests = {"127.0.0.2"}});
  // "resolver.example" is refused only by the policy that was told the name. "[2001:db8::5]" is
  // refused by all three, but for different reasons: to the permissive one it is the service, to
  // the others a non-public range.
  const struct {
    const char* host;
    bool guardedAllows;
    bool permissiveAllows;
    bool testsAllow;
  } rows[] = {
      {"cdn.example", true, true, true},
      {"localhost", false, true, false},
      {"localhost.", false, true, false},  // the root's dot names the same host
      {"media.localhost", false, true, false},
      {"media.localhost.", false, true, false},
      {"127.0.0.1", false, true, false},
      {"127.0.0.2", false, true, true},
      {"[::1]", false, true, false},
      {"[::ffff:127.0.0.1]", false, true, false},
      {"93.184.216.34", true, true, true},
      {"resolver.example", true, false, true},  // the service's own name, on any port
      {"resolver.example.", true, false, true},
      {"RESOLVER.example", true, false, true},
      {"[2001:db8::5]", false, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(guarded.AllowsHost(row.host), row.guardedAllows);
    EXPECT_EQ(permissive.AllowsHost(row.host), row.permissiveAllows);
    EXPECT_EQ(forTests.AllowsHost(row.host), row.testsAllow);
  }
  EXPECT_EQ(guarded.Scope(), "guarded");
  EXPECT_EQ(permissive.Scope(), "private");
}

TEST(AddressPolicy, TheServiceNeverReachesItsOwnListeners) {
  AddressPolicy permissive({.allowPrivate = true, .publicForTests = {}});
  // The result tells whether the text could be read as an address and port. The two refused below
  // are no address at all and a port above 65535.
  ASSERT_TRUE(permissive.NoteServiceEndpoint("127.0.0.1:8720"));
  ASSERT_TRUE(permissive.NoteServiceEndpoint("[::]:9000"));
  EXPECT_FALSE(permissive.NoteServiceEndpoint("no address"));
  EXPECT_FALSE(permissive.NoteServiceEndpoint("127.0.0.1:99999"));
  const struct {
    const char* address;
    unsigned short port;
    bool allowed;
  } rows[] = {
      {"127.0.0.1", 8720, false},
      {"::ffff:127.0.0.1", 8720, false},  // the same socket through a dual-stack connect
      {"127.0.0.1", 8721, true},
      {"127.0.0.2", 8720, true},   // another loopback address: not the listener's
      {"127.0.0.5", 9000, false},  // a wildcard listener is on every local address
      {"::1", 9000, false},
      {"10.1.2.3", 9001, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.address) + ":" + std::to_string(row.port));
    EXPECT_EQ(Connects(permissive, row.address, row.port), row.allowed);
  }
  // The guarded rule refuses loopback anyway; a public address under test is still the service
  // when it listens there.
  AddressPolicy forTests({.allowPrivate = false, .publicForTests = {"127.0.0.2"}});
  // The same question is asked before and after the endpoint is noted, so the changed answer comes
  // from the note alone. Port 81 stays open.
  EXPECT_TRUE(Connects(forTests, "127.0.0.2", 80));
  forTests.NoteServiceEndpoint("127.0.0.2:80");
  EXPECT_FALSE(Connects(forTests, "127.0.0.2", 80));
  EXPECT_TRUE(Connects(forTests, "127.0.0.2", 81));
}

}  // namespace
}  // namespace tolvane::resolver
