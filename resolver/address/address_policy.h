// Which network addresses and host names the service may reach: one rule for the page fetch,
// the rendering browser's proxy and the answers, so that the next range or spelling is one
// change here.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <socket_headers.h>

namespace tolvane::resolver {

/// True when `address` (AF_INET or AF_INET6) is a public unicast address: not loopback,
/// private, link-local, CGNAT, multicast, unspecified, documentation, benchmarking or otherwise
/// reserved. IPv4-mapped, IPv4-compatible, NAT64 and 6to4 forms are judged by the IPv4
/// address they carry.
bool IsPublicAddress(const sockaddr* address, socklen_t length);

/// The same for an address in text form ("10.0.0.1", "::ffff:127.0.0.1"); false when `text`
/// is no address.
bool IsPublicAddressText(const std::string& text);

struct AddressPolicySettings {
  /// Private and reserved networks may be reached too (--allow-private). The service itself
  /// never may.
  bool allowPrivate = false;
  /// Numeric addresses judged as public (tests: a loopback origin that stands for a public
  /// page, so that what it redirects to meets the rule).
  std::vector<std::string> publicForTests;
};

/// The rule, built once in main and passed by reference to everything that connects or answers.
/// The service's own addresses and names are noted as they become known (a listener bound, the
/// browser's proxy started); every member is safe to call from any thread.
class AddressPolicy {
 public:
  explicit AddressPolicy(AddressPolicySettings settings = {});
  AddressPolicy(const AddressPolicy&) = delete;
  AddressPolicy& operator=(const AddressPolicy&) = delete;

  /// True when a connection to `address` (the address actually connected to, after name
  /// resolution) may be made: a public address, or any with allowPrivate; never one the
  /// service listens on.
  [[nodiscard]] bool AllowsConnection(const sockaddr* address, socklen_t length) const;

  /// True when `host` (a serialized URL host: a name, "127.0.0.1", "[::1]") may be named: a
  /// numeric host as AllowsConnection judges it (any port), never "localhost" or a name under
  /// it, nor one of the service's own names, in any case and with or without the root's dot.
  /// Other names are not looked up here: they are judged where a connection is made.
  [[nodiscard]] bool AllowsHost(std::string_view host) const;

  /// Which answers this rule may share with another instance's: answers found under a more
  /// permissive rule must never be served under a stricter one. "guarded" or "private".
  [[nodiscard]] std::string_view Scope() const;

  [[nodiscard]] bool AllowsPrivate() const { return settings_.allowPrivate; }

  /// The service listens on `address`: no connection may reach it. A wildcard address
  /// (0.0.0.0, ::) stands for the port on every local address (loopback and each interface's).
  void NoteServiceEndpoint(const sockaddr* address, socklen_t length);

  /// The same for "ADDRESS:PORT" ("[V6]:PORT"), as a listener names its socket; false when
  /// `text` is no such address.
  bool NoteServiceEndpoint(std::string_view text);

  /// The service is reached by `name` (a --server-name, NAME or NAME:PORT): no page or answer
  /// may name it, on any port.
  void NoteServiceName(std::string_view name);

 private:
  struct Endpoint {
    int family = 0;
    unsigned char address[16] = {};
    unsigned short port = 0;
    bool wildcard = false;
  };
  [[nodiscard]] bool IsServiceEndpoint(const sockaddr* address, socklen_t length) const;
  [[nodiscard]] bool JudgedPublic(const sockaddr* address, socklen_t length) const;

  const AddressPolicySettings settings_;
  mutable std::shared_mutex mutex_;
  std::vector<Endpoint> endpoints_;
  std::vector<std::string> localAddresses_;  // this machine's, for wildcard endpoints
  std::vector<std::string> names_;
};

}  // namespace tolvane::resolver
