// What the resolver asks of the machine it runs on: its own network addresses, the cores it may
// use, and how the C library hands freed memory back.
#pragma once

#include <vector>

#include <socket_headers.h>

namespace tolvane::resolver {

/// One address of one of the machine's network interfaces (sockaddr_in or sockaddr_in6).
struct InterfaceAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

/// Every address of every interface of this machine, loopback included; empty when the system
/// cannot list them.
std::vector<InterfaceAddress> MachineAddresses();

/// The cores this process may run on (its affinity mask where the system has one), at least 1.
unsigned UsableCores();

/// Asks the C library to keep every block of 1 MiB or more in a mapping of its own, which goes
/// back to the system when it is freed. Where the allocator does so by itself, nothing.
void KeepLargeBlocksMapped();

/// Hands the heap's free memory back to the system after a large page (glibc keeps it
/// otherwise). Where the allocator does so by itself, nothing.
void ReturnFreeMemory();

}  // namespace tolvane::resolver
