// The bound on the hidden browser's memory: the control runs inside this process, so a page
// that grows is ended by going to about:blank rather than by ending a process of its own.
#pragma once

#include <cstdint>

namespace tolvane::win32 {

/// How far the process's private bytes may grow over their amount when a page was loaded.
inline constexpr std::uint64_t kPageMemoryLimitBytes = std::uint64_t{512} << 20;

/// How often the memory is looked at while a page is loaded.
inline constexpr unsigned kPageMemoryPollMs = 500;

/// True when `nowBytes` is more than `limitBytes` above `baselineBytes`: the page is to end.
/// Memory below the baseline is never over the limit, nor is a reading that failed (0, on
/// either side).
[[nodiscard]] constexpr bool PageMemoryOverLimit(std::uint64_t baselineBytes,
                                                 std::uint64_t nowBytes, std::uint64_t limitBytes) {
  return baselineBytes != 0 && nowBytes > baselineBytes && nowBytes - baselineBytes > limitBytes;
}

/// The process's private bytes now (PROCESS_MEMORY_COUNTERS_EX::PrivateUsage, else the equal
/// PagefileUsage); 0 when they cannot be read, which never ends a page.
[[nodiscard]] std::uint64_t ProcessPrivateBytes();

}  // namespace tolvane::win32
