// Which network addresses a page fetch may connect to.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace tolvane::resolver {

/// True when `address` (AF_INET or AF_INET6) is a public unicast address: not loopback,
/// private, link-local, CGNAT, multicast, unspecified, documentation, benchmarking or otherwise
/// reserved. IPv4-mapped, IPv4-compatible, NAT64 and 6to4 forms are judged by the IPv4
/// address they carry.
bool IsPublicAddress(const sockaddr* address, socklen_t length);

/// The same for an address in text form ("10.0.0.1", "::ffff:127.0.0.1"); false when `text`
/// is no address.
bool IsPublicAddressText(const std::string& text);

/// True when the host of a serialized address (`Url::host`: "127.0.0.1", "[::1]", a name) is
/// a numeric address that is not public, or "localhost" or a name under it. Other names are
/// not looked up: they are judged where a connection is made.
bool IsPrivateHost(std::string_view host);

}  // namespace tolvane::resolver
