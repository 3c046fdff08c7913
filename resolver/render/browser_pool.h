// The renderer's browser: render slots and their queue, the browser of the moment (started at
// the first render, closed when idle, retired when it dies or grows past its memory budget),
// one spare page prepared ahead of the next render, and the disposal of used pages after
// their answers have gone. Its periodic work runs as tasks on the housekeeping thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "housekeeping/housekeeping.h"
#include "render/page_session.h"
#include "render/render.h"

namespace tolvane::resolver::render {

struct PoolSettings {
  std::string chromium;
  unsigned slots = 1;
  std::size_t queueLength = 16;
  std::chrono::milliseconds idleClose{60000};
  /// A renderer process above this size is ended (its render fails); 0: no bound.
  std::size_t maxRenderMemory = 0;
  /// The browser's processes together above this size: the browser is retired; 0: no bound.
  std::size_t maxBrowserMemory = 0;
  std::chrono::milliseconds memoryCheckEvery{100};
  SessionSettings session;
};

/// The sizes of one browser's processes (its process group on Linux, the processes it started
/// on Windows): the proportional set size where the kernel has it, else the resident size (on
/// Windows the private bytes of each).
struct BrowserMemory {
  std::size_t total = 0;
  std::size_t largestRenderer = 0;
  std::vector<std::pair<pid_t, std::size_t>> renderers;  ///< renderer processes and sizes
};

/// Reads the sizes of the processes of the browser whose process (and group) is `group`.
BrowserMemory ReadBrowserMemory(pid_t group);

/// The flags the browser starts with, `proxyPort` being its browser-wide proxy.
std::vector<std::string> BrowserFlags(int proxyPort);

class BrowserPool {
 public:
  /// Nothing starts here; the browser starts at the first render. `housekeeping` must outlive
  /// the pool.
  BrowserPool(PoolSettings settings, Housekeeping& housekeeping);
  /// Stops the tasks, then closes the spare page and the browser.
  ~BrowserPool();
  BrowserPool(const BrowserPool&) = delete;
  BrowserPool& operator=(const BrowserPool&) = delete;

  /// One render in a slot: waits for one (busy when the queue is full), starts the browser if
  /// none runs, renders in the spare page or a new one. Throws only what PageSession throws.
  RenderResult Render(const Url& page, Clock::time_point deadline);

  [[nodiscard]] std::optional<pid_t> BrowserPid() const;

  /// The peak total size the memory watch has seen of any browser of this pool.
  [[nodiscard]] std::size_t PeakMemory() const;

 private:
  std::optional<RenderResult> AcquireSlot(Clock::time_point deadline);
  void ReleaseSlot();
  std::shared_ptr<BrowserHandle> CurrentBrowser(Clock::time_point deadline, std::string& why);
  std::unique_ptr<PageSession> SparePage(const std::shared_ptr<BrowserHandle>& handle);
  void Retire(std::unique_ptr<PageSession> used);
  Housekeeping::Next CloseIfIdle();
  Housekeeping::Next KeepSpare();
  Housekeeping::Next WatchMemory();
  void DropBrowser(std::unique_lock<std::mutex>& lock);

  PoolSettings settings_;
  mutable std::mutex mutex_;
  std::mutex startMutex_;
  std::condition_variable slotFree_;
  unsigned running_ = 0;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
  Clock::time_point lastUse_ = Clock::now();
  std::size_t peakMemory_ = 0;
  std::shared_ptr<BrowserHandle> browser_;
  std::unique_ptr<PageSession> spare_;
  std::deque<std::unique_ptr<PageSession>> retired_;
  // Last: they stop before anything they use goes.
  std::unique_ptr<Housekeeping::Task> idleClose_;
  std::unique_ptr<Housekeeping::Task> spareMaker_;
  std::unique_ptr<Housekeeping::Task> memoryWatch_;
};

}  // namespace tolvane::resolver::render
