#include "limits/client_address.h"

#include <socket_headers.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tolvane::resolver {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// inet_pton takes exactly the dotted quad and RFC 4291 forms: no octal, hex or short IPv4
// spellings, no zone index, which keeps a forged "0x7f.1" from matching a trusted proxy.
std::optional<IpAddress> ParseBare(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) {
    return std::nullopt;
  }
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  IpAddress address;
  in_addr v4{};
  if (inet_pton(AF_INET, buffer, &v4) == 1) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    return address;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buffer, &v6) == 1) {
    std::memcpy(address.bytes.data(), &v6, 16);
    return address;
  }
  return std::nullopt;
}

}  // namespace

bool IpAddress::IsV4() const {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

std::string IpAddress::Text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (IsV4()) {
    inet_ntop(AF_INET, bytes.data() + 12, buffer, sizeof buffer);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
  }
  return buffer;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    const auto rest = text.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && AllDigits(rest.substr(1)))) {
      return std::nullopt;
    }
    return ParseBare(text.substr(1, close - 1));
  }
  // One colon: IPv4 with a port. More: IPv6 without brackets, which takes no port.
  if (const auto colon = text.find(':');
      colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    if (!AllDigits(text.substr(colon + 1))) {
      return std::nullopt;
    }
    const auto address = ParseBare(text.substr(0, colon));
    return address && address->IsV4() ? address : std::nullopt;
  }
  return ParseBare(text);
}

bool TrustedProxies::Add(std::string_view text) {
  text = Trim(text);
  const auto slash = text.find('/');
  const auto address = ParseBare(text.substr(0, slash));
  if (!address) {
    return false;
  }
  unsigned prefix = 128;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    unsigned bits = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    const unsigned most = address->IsV4() ? 32 : 128;
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
        bits > most) {
      return false;
    }
    prefix = address->IsV4() ? bits + 96 : bits;
  }
  networks_.push_back(Network{*address, prefix});
  return true;
}

bool TrustedProxies::Contains(const IpAddress& address) const {
  return std::any_of(networks_.begin(), networks_.end(), [&](const Network& network) {
    const unsigned whole = network.prefix / 8;
    const unsigned rest = network.prefix % 8;
    if (!std::equal(address.bytes.begin(), address.bytes.begin() + whole,
                    network.base.bytes.begin())) {
      return false;
    }
    if (rest == 0) {
      return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (address.bytes[whole] & mask) == (network.base.bytes[whole] & mask);
  });
}

std::optional<IpAddress> ClientAddress(std::string_view peer, std::string_view forwardedFor,
                                       const TrustedProxies& trusted) {
  auto hop = ParseIpAddress(peer);
  if (!hop || !trusted.Contains(*hop)) {
    return hop;
  }
  std::string_view rest = forwardedFor;
  while (!Trim(rest).empty()) {
    const auto comma = rest.rfind(',');
    const auto entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
    if (Trim(entry).empty()) {
      continue;  // "a, , b" or a trailing comma: nginx's join of an empty header
    }
    const auto address = ParseIpAddress(entry);
    if (!address) {
      return hop;
    }
    hop = address;
    if (!trusted.Contains(*address)) {
      return hop;
    }
  }
  return hop;
}

std::string RateKey(const IpAddress& client) {
  if (client.IsV4()) {
    return client.Text();
  }
  IpAddress network = client;
  std::fill(network.bytes.begin() + 8, network.bytes.end(), std::uint8_t{0});
  return network.Text() + "/64";
}

}  // namespace tolvane::resolver
