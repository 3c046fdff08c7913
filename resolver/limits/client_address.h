// The address a request is counted against: the peer's, or, when the peer is a proxy the
// operator trusts, the client that proxy saw, as it appended it to X-Forwarded-For.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::resolver {

/// One IP address, IPv4 kept as its IPv4-mapped IPv6 form so that both spellings compare
/// equal.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};

  [[nodiscard]] bool IsV4() const;
  /// "192.0.2.1" or "2001:db8::1", the canonical text.
  [[nodiscard]] std::string Text() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

/// Reads "192.0.2.1", "2001:db8::1", "[2001:db8::1]", "::ffff:192.0.2.1", and with a port
/// "192.0.2.1:80" or "[2001:db8::1]:80"; spaces around it are ignored. Nothing for anything
/// else (names, "unknown", obfuscated forms, garbage).
std::optional<IpAddress> ParseIpAddress(std::string_view text);

/// A set of trusted proxies, each an address or a network ("10.0.0.0/8", "fd00::/8").
class TrustedProxies {
 public:
  /// Adds ADDRESS or ADDRESS/PREFIX; false (and nothing added) when `text` is neither.
  bool Add(std::string_view text);
  [[nodiscard]] bool Contains(const IpAddress& address) const;
  [[nodiscard]] bool Empty() const { return networks_.empty(); }

 private:
  struct Network {
    IpAddress base;
    unsigned prefix = 128;  // bits, counted on the IPv6 (or IPv4-mapped) form
  };
  std::vector<Network> networks_;
};

/// The client address of a request from `peer` whose X-Forwarded-For headers, joined with
/// commas in the order they came, are `forwardedFor`.
///
/// A peer that is not a trusted proxy is the client, whatever it sends. From a trusted proxy
/// the list is walked from the right: each proxy appends the address it saw, so the right-most
/// entry that is not itself a trusted proxy is the client; what stands to its left came from
/// the client and is never believed. An entry that is no address ends the walk at the last
/// trusted hop, as does a list of trusted proxies only: the result is always an address one of
/// the operator's own proxies vouched for, never a client's forgery. Nothing when `peer` is no
/// address.
std::optional<IpAddress> ClientAddress(std::string_view peer, std::string_view forwardedFor,
                                       const TrustedProxies& trusted);

/// The key a client's work is counted under: an IPv4 address whole, an IPv6 address by its
/// /64 network, the block one subscriber is handed (so that one host cannot take a fresh
/// address per request).
std::string RateKey(const IpAddress& client);

}  // namespace tolvane::resolver
