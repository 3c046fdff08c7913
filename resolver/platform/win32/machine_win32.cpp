/*
 * Reads the machine's addresses and usable cores from Windows, while the two memory calls do
 * nothing here. A failed address query gives an empty list, and a failed core query falls back to
 * the system's processor count.
 */
#include <winsock2.h>
// After winsock2.h, which must come before windows.h.
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <memory>

#include "platform/machine.h"

namespace tolvane::resolver {

std::vector<InterfaceAddress> MachineAddresses() {
  std::vector<InterfaceAddress> addresses;
  // The list's size is known only by asking; it may grow between two calls.
  ULONG size = 16 * 1024;
  std::unique_ptr<unsigned char[]> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the needed size into `size`, so the next round allocates that
  // much. After four overflows the result is an empty list.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<unsigned char[]>(size);
    result = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (result != NO_ERROR) {
    return addresses;
  }
  // The entries and the addresses they point to lie inside `buffer`, which must outlive both
  // loops.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); adapter != nullptr;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const SOCKET_ADDRESS& socketAddress = unicast->Address;
      // The length check keeps the copy below within sockaddr_storage.
      if (socketAddress.lpSockaddr == nullptr || socketAddress.iSockaddrLength <= 0 ||
          static_cast<std::size_t>(socketAddress.iSockaddrLength) > sizeof(sockaddr_storage)) {
        continue;
      }
      const int family = socketAddress.lpSockaddr->sa_family;
      if (family != AF_INET && family != AF_INET6) {
        continue;
      }
      InterfaceAddress one;
      one.length = socketAddress.iSockaddrLength;
      std::memcpy(&one.address, socketAddress.lpSockaddr,
                  static_cast<std::size_t>(socketAddress.iSockaddrLength));
      addresses.push_back(one);
    }
  }
  return addresses;
}

unsigned UsableCores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  // Windows reports a zero mask for a process with threads in several processor groups, so zero
  // also leads to the fallback.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
    unsigned count = 0;
    // Each step clears the lowest set bit: 1011 becomes 1010, 1000, then 0, which counts three
    // cores.
    for (DWORD_PTR mask = process; mask != 0; mask &= mask - 1) {
      ++count;
    }
    return count;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors == 0 ? 1 : info.dwNumberOfProcessors;
}

// The Windows heap decommits large freed blocks by itself (those above its virtual-allocation
// threshold get a region of their own).
void KeepLargeBlocksMapped() {}
void ReturnFreeMemory() {}

}  // namespace tolvane::resolver
