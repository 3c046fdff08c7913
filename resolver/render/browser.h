// One headless Chromium process driven over the DevTools protocol on its inherited pipe
// (--remote-debugging-pipe: NUL-terminated JSON messages, read on fd 3, written on fd 4).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "render/browser_process.h"

namespace tolvane::resolver::render {

using Clock = std::chrono::steady_clock;

struct DevToolsEvent {
  std::string method;
  nlohmann::json params;
};

// The events of one DevTools session, queued by the reader thread until the render takes them.
class Inbox {
 public:
  void Push(DevToolsEvent event);
  // No more events come; `why` says what ended the session when it was not the browser's end.
  void Close(std::string why = {});
  // The next event, or nothing at `deadline` or once the session ended (then Closed()).
  std::optional<DevToolsEvent> Next(Clock::time_point deadline);
  bool Closed();
  std::string Why();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<DevToolsEvent> events_;
  bool closed_ = false;
  std::string why_;
};

struct Reply {
  bool ok = false;
  nlohmann::json result;
  std::string error;  // the protocol's message, or why no answer came
};

class Browser {
 public:
  // Spawns `executable` with `args` (no shell, no environment proxy); its own process group
  // (a job on Windows, bounded to `memoryLimit` bytes when not 0), its own profile folder under
  // the temporary folder, which is also its home: nothing it writes (crash dumps, certificate
  // stores, caches) outlives it. Throws std::runtime_error when the process cannot be started.
  Browser(const std::string& executable, const std::vector<std::string>& args,
          std::size_t memoryLimit = 0);
  // Asks the browser to close, kills what is left of its process group and reaps it.
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // One command; `session` empty for the browser's own target. Fails at `deadline` or when
  // the browser is gone.
  Reply Call(const std::string& method, nlohmann::json params, const std::string& session,
             Clock::time_point deadline);

  std::shared_ptr<Inbox> Listen(const std::string& session);
  void Forget(const std::string& session);
  // Answers the challenges of a proxy to `session`'s requests with these credentials, from the
  // reader thread (a challenge must be answered while the page's navigation is still being
  // called); a site's own challenge is cancelled. The session's Fetch domain must be enabled
  // with handleAuthRequests.
  void AnswerProxyAuth(const std::string& session, std::string user, std::string password);

  [[nodiscard]] bool Alive() const { return alive_.load(); }
  [[nodiscard]] pid_t Pid() const { return process_->Pid(); }
  // Kills the browser and every process it started; its renders fail.
  void Kill() { process_->Kill(); }

 private:
  struct Pending {
    bool done = false;
    Reply reply;
  };
  void ReadLoop();
  void Dispatch(std::string_view message);
  void DropOversized(std::string_view head, std::string_view tail);
  void MarkDead(const std::string& why);
  bool Send(const std::string& message);
  void AnswerFetch(const std::string& method, const std::string& session,
                   const nlohmann::json& params);

  struct Credentials {
    std::string user;
    std::string password;
    std::size_t answered = 0;
  };

  std::unique_ptr<BrowserProcess> process_;
  std::atomic<bool> alive_{false};
  std::mutex writeMutex_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::int64_t nextId_ = 1;
  std::map<std::int64_t, Pending*> pending_;
  std::map<std::string, std::shared_ptr<Inbox>> inboxes_;
  std::map<std::string, Credentials> credentials_;
  std::thread reader_;
};

}  // namespace tolvane::resolver::render
