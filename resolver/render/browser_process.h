// What a browser needs of the operating system: its process (started with the DevTools pipe at
// descriptors 3 and 4 and a profile folder of its own), the pipe's bytes both ways, the end of
// the process and everything it started, and the sizes of its processes. Built from the one
// backend CMake picks: browser_process_posix.cpp or browser_process_win32.cpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::resolver::render {

/// The flags that point the browser at its profile folder (all it writes goes there).
std::vector<std::string> ProfileFlags(const std::filesystem::path& profile);

class BrowserProcess {
 public:
  /// Starts `executable` with the profile flags of a new profile folder, then `args`; no
  /// shell, no console, nothing inherited but the pipe. `memoryLimit` bounds the browser's
  /// processes together where the system enforces such a bound itself (0: none). Throws
  /// std::runtime_error when the process cannot be started.
  BrowserProcess(const std::string& executable, const std::vector<std::string>& args,
                 std::size_t memoryLimit);
  /// Ends what is left of the browser and removes its profile folder.
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  /// Writes all of `bytes` to the browser; false when it is gone or has stopped reading for
  /// seconds.
  bool Write(std::string_view bytes);
  /// Reads what the browser wrote, at most `size` bytes; 0 once it closed its end, it is gone
  /// or StopReading was called. Blocks until then.
  std::size_t Read(char* buffer, std::size_t size);
  /// Makes a Read blocked now, and every later one, return 0.
  void StopReading();
  /// Waits for the browser to exit by `deadline`, then kills it and every process it started.
  void End(std::chrono::steady_clock::time_point deadline);
  /// Kills the browser and every process it started, now.
  void Kill();

  [[nodiscard]] pid_t Pid() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// True when the browser must run without its sandbox (a root process on Linux).
bool BrowserNeedsNoSandbox();

/// Ends the one process `pid` (a renderer past its budget).
void EndProcess(pid_t pid);

}  // namespace tolvane::resolver::render
