#include <ifaddrs.h>
#include <malloc.h>
#include <sched.h>

#include <cstring>
#include <thread>

#include "platform/machine.h"

namespace tolvane::resolver {

std::vector<InterfaceAddress> MachineAddresses() {
  std::vector<InterfaceAddress> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return addresses;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) {
      continue;
    }
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) {
      continue;
    }
    InterfaceAddress one;
    one.length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(&one.address, entry->ifa_addr, one.length);
    addresses.push_back(one);
  }
  freeifaddrs(list);
  return addresses;
}

unsigned UsableCores() {
  // A taskset or a cgroup's cpuset gives the process fewer cores than the machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

void KeepLargeBlocksMapped() {
  // glibc's dynamic mmap threshold moves up to the largest block freed so far, after which
  // pages of megabytes come from the heaps and their memory stays with the process.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void ReturnFreeMemory() {
  malloc_trim(0);
}

}  // namespace tolvane::resolver
