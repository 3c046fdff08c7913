#include "address/address_policy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/machine.h"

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

namespace {

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

// A host name as compared: lower case, without the root's trailing dot ("Example.COM." is
// "example.com").
std::string BareName(std::string_view name) {
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  return LowerAscii(name);
}

// The family and bytes of an address, IPv4-mapped IPv6 taken as the IPv4 address it carries
// (a dual-stack socket connects to it as such); false for other families.
bool Normalize(const sockaddr* address, socklen_t length, int& family, unsigned char (&bytes)[16],
               unsigned short& port) {
  std::memset(bytes, 0, sizeof bytes);
  if (address == nullptr) {
    return false;
  }
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in4{};
    std::memcpy(&in4, address, sizeof in4);
    family = AF_INET;
    std::memcpy(bytes, &in4.sin_addr, 4);
    port = ntohs(in4.sin_port);
    return true;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      family = AF_INET;
      std::memcpy(bytes, in6.sin6_addr.s6_addr + 12, 4);
    } else {
      family = AF_INET6;
      std::memcpy(bytes, in6.sin6_addr.s6_addr, 16);
    }
    return true;
  }
  return false;
}

std::string NumericText(int family, const unsigned char (&bytes)[16]) {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, bytes, text, sizeof text) == nullptr) {
    return {};
  }
  return text;
}

bool IsLoopback(int family, const unsigned char (&bytes)[16]) {
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return family == AF_INET ? bytes[0] == 127 : std::memcmp(bytes, kLoopback6, 16) == 0;
}

}  // namespace

AddressPolicy::AddressPolicy(AddressPolicySettings settings) : settings_(std::move(settings)) {}

bool AddressPolicy::JudgedPublic(const sockaddr* address, socklen_t length) const {
  if (IsPublicAddress(address, length)) {
    return true;
  }
  if (settings_.publicForTests.empty()) {
    return false;
  }
  // Compared as written, not as the IPv4 address a mapped form carries: a test names exactly
  // the address its origin listens on.
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6 &&
             length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text[0] != '\0' &&
         std::find(settings_.publicForTests.begin(), settings_.publicForTests.end(), text) !=
             settings_.publicForTests.end();
}

bool AddressPolicy::IsServiceEndpoint(const sockaddr* address, socklen_t length) const {
  int family = 0;
  unsigned char bytes[16];
  unsigned short port = 0;
  if (!Normalize(address, length, family, bytes, port)) {
    return false;
  }
  std::shared_lock lock(mutex_);
  if (endpoints_.empty()) {
    return false;
  }
  const std::string text = NumericText(family, bytes);
  const bool local =
      IsLoopback(family, bytes) ||
      std::find(localAddresses_.begin(), localAddresses_.end(), text) != localAddresses_.end();
  for (const Endpoint& endpoint : endpoints_) {
    if (endpoint.port != port) {
      continue;
    }
    if (endpoint.wildcard
            ? local
            : endpoint.family == family && std::memcmp(endpoint.address, bytes, 16) == 0) {
      return true;
    }
  }
  return false;
}

bool AddressPolicy::AllowsConnection(const sockaddr* address, socklen_t length) const {
  if (IsServiceEndpoint(address, length)) {
    return false;
  }
  return settings_.allowPrivate || JudgedPublic(address, length);
}

bool AddressPolicy::AllowsHost(std::string_view host) const {
  std::string numeric;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    numeric = std::string(host.substr(1, host.size() - 2));
  } else {
    numeric = std::string(host);
  }
  sockaddr_in in4{};
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET, numeric.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    return settings_.allowPrivate || JudgedPublic(reinterpret_cast<sockaddr*>(&in4), sizeof in4);
  }
  if (inet_pton(AF_INET6, numeric.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    return settings_.allowPrivate || JudgedPublic(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  }
  const std::string name = BareName(host);
  {
    std::shared_lock lock(mutex_);
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
      return false;
    }
  }
  if (settings_.allowPrivate) {
    return true;
  }
  // RFC 6761: localhost and every name under it stand for the loopback interface.
  constexpr std::string_view kLocal = "localhost";
  return !(name == kLocal ||
           (name.size() > kLocal.size() &&
            std::string_view(name).substr(name.size() - kLocal.size() - 1) == ".localhost"));
}

std::string_view AddressPolicy::Scope() const {
  return settings_.allowPrivate ? "private" : "guarded";
}

void AddressPolicy::NoteServiceEndpoint(const sockaddr* address, socklen_t length) {
  Endpoint endpoint;
  if (!Normalize(address, length, endpoint.family, endpoint.address, endpoint.port)) {
    return;
  }
  static constexpr unsigned char kAny[16] = {};
  endpoint.wildcard = std::memcmp(endpoint.address, kAny, 16) == 0;
  std::vector<std::string> local;
  if (endpoint.wildcard) {
    // A wildcard listener is reached on every address of this machine.
    for (const InterfaceAddress& entry : MachineAddresses()) {
      int family = 0;
      unsigned char bytes[16];
      unsigned short port = 0;
      if (Normalize(reinterpret_cast<const sockaddr*>(&entry.address), entry.length, family, bytes,
                    port)) {
        local.push_back(NumericText(family, bytes));
      }
    }
  }
  std::unique_lock lock(mutex_);
  endpoints_.push_back(endpoint);
  localAddresses_.insert(localAddresses_.end(), local.begin(), local.end());
}

bool AddressPolicy::NoteServiceEndpoint(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) {
    return false;
  }
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  for (const char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9' || (port = port * 10 + static_cast<unsigned>(c - '0')) > 65535) {
      return false;
    }
  }
  sockaddr_in in4{};
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET, host.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    in4.sin_port = htons(static_cast<unsigned short>(port));
    NoteServiceEndpoint(reinterpret_cast<sockaddr*>(&in4), sizeof in4);
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<unsigned short>(port));
    NoteServiceEndpoint(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
    return true;
  }
  return false;
}

void AddressPolicy::NoteServiceName(std::string_view name) {
  // NAME:PORT, or [V6]:PORT; a bare IPv6 address has colons of its own.
  if (name.size() > 1 && name.front() == '[') {
    name = name.substr(0, name.find(']') + 1);
  } else if (std::count(name.begin(), name.end(), ':') == 1) {
    name = name.substr(0, name.find(':'));
  }
  if (name.empty()) {
    return;
  }
  std::string bare = BareName(name);
  std::unique_lock lock(mutex_);
  names_.push_back(std::move(bare));
}

}  // namespace tolvane::resolver
