#include "fetch/ssrf_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace tolvane::resolver {
namespace {

struct Range4 {
  std::uint32_t prefix;
  int bits;
};

// IANA's special-purpose IPv4 registry, less the few globally reachable anycast entries that
// no page is served from anyway.
constexpr std::array<Range4, 16> kBlocked4 = {{
    {0x00000000, 8},   // "this network", 0.0.0.0
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // shared address space (CGNAT)
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // IETF protocol assignments
    {0xC0000200, 24},  // documentation
    {0xC0586300, 24},  // 6to4 relay anycast (deprecated)
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xC6336400, 24},  // documentation
    {0xCB007100, 24},  // documentation
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved, and the limited broadcast address
    {0xFFFFFFFF, 32},
}};

bool IsPublic4(std::uint32_t address) {
  for (const auto& range : kBlocked4) {
    const std::uint32_t mask = range.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - range.bits);
    if ((address & mask) == range.prefix) {
      return false;
    }
  }
  return true;
}

std::uint32_t Embedded4(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

bool IsPublic6(const unsigned char* b) {
  static constexpr unsigned char kZero[16] = {};
  // ::/96 holds the unspecified address, loopback and the deprecated IPv4-compatible form;
  // ::ffff:0:0/96 the IPv4-mapped form, which connects to the IPv4 address it carries.
  if (std::memcmp(b, kZero, 10) == 0 &&
      ((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF))) {
    if (b[10] == 0xFF) {
      return IsPublic4(Embedded4(b + 12));
    }
    return false;
  }
  // NAT64 (64:ff9b::/96) reaches the IPv4 address it carries; 64:ff9b:1::/48 is local use.
  static constexpr unsigned char kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kNat64, 12) == 0) {
    return IsPublic4(Embedded4(b + 12));
  }
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    return false;
  }
  // 6to4 (2002::/16) reaches the IPv4 address in its next 32 bits.
  if (b[0] == 0x20 && b[1] == 0x02) {
    return IsPublic4(Embedded4(b + 2));
  }
  // Global unicast is 2000::/3; everything outside it (ULA fc00::/7, link-local fe80::/10,
  // site-local fec0::/10, multicast ff00::/8, discard 100::/64, ...) is refused.
  if ((b[0] & 0xE0) != 0x20) {
    return false;
  }
  // 2001::/23: IETF protocol assignments, Teredo among them; 2001:db8::/32 and 3fff::/20:
  // documentation.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) {
    return false;
  }
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) {
    return false;
  }
  if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xF0) == 0) {
    return false;
  }
  return true;
}

}  // namespace

bool IsPublicAddress(const sockaddr* address, socklen_t length) {
  if (address == nullptr) {
    return false;
  }
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in4{};
    std::memcpy(&in4, address, sizeof(in4));
    return IsPublic4(ntohl(in4.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof(in6));
    return IsPublic6(in6.sin6_addr.s6_addr);
  }
  return false;
}

bool IsPublicAddressText(const std::string& text) {
  in_addr in4{};
  if (inet_pton(AF_INET, text.c_str(), &in4) == 1) {
    return IsPublic4(ntohl(in4.s_addr));
  }
  in6_addr in6{};
  if (inet_pton(AF_INET6, text.c_str(), &in6) == 1) {
    return IsPublic6(in6.s6_addr);
  }
  return false;
}

bool IsPrivateHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return !IsPublicAddressText(std::string(host.substr(1, host.size() - 2)));
  }
  in_addr in4{};
  const std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &in4) == 1) {
    return !IsPublic4(ntohl(in4.s_addr));
  }
  // RFC 6761: localhost and every name under it stand for the loopback interface.
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  constexpr std::string_view kLocal = "localhost";
  return name == kLocal || (name.size() > kLocal.size() &&
                            name.substr(name.size() - kLocal.size() - 1) == ".localhost");
}

}  // namespace tolvane::resolver
