// The HTTP face of the resolver: /resolve (HTML), /api/resolve (JSON), /healthz and the
// poster, one log line per request on stderr. GNU libmicrohttpd serves it: it hands over the
// request target exactly as received, which /resolve needs (the page address after "url=" may
// hold "?", "&" and "=", and cpp-httplib 0.11 refuses a target with a second "?").
//
// A few event threads serve every connection; cached answers are given on them at once, and a
// request that must fetch upstream is suspended and resolved on a thread of its own, so that
// idle and waiting connections hold no thread and slow pages hold up nobody else.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "service/resolve_service.h"

struct MHD_Daemon;

namespace tolvane::resolver {

/// The longest request line taken (method, target and version).
inline constexpr std::size_t kMaxRequestLine = 8192;

class ResolverServer {
 public:
  /// At most `connections` connections are open at once.
  ResolverServer(ResolveService& service, std::size_t connections);
  ~ResolverServer();
  ResolverServer(const ResolverServer&) = delete;
  ResolverServer& operator=(const ResolverServer&) = delete;

  /// Starts listening on `host`:`port` (0: an ephemeral port) and gives the port bound, or -1.
  int Bind(const std::string& host, int port);

  /// Serves until Stop(); then takes no new connections and lets the requests in flight finish
  /// (for at most `drain`). False when some were still running after `drain`.
  bool Run(std::chrono::milliseconds drain = std::chrono::seconds(60));

  /// Safe from any thread.
  void Stop();

  // For the daemon's callbacks.
  struct Request;
  struct Job;
  ResolveService& Service() { return service_; }
  void Began();
  void Ended();
  /// Resolves `job` on a new thread and resumes its connection when done.
  void StartJob(std::shared_ptr<Job> job);

 private:
  ResolveService& service_;
  const std::size_t connections_;
  MHD_Daemon* daemon_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t inFlight_ = 0;  // requests between their request line and their completion
  std::size_t jobs_ = 0;      // resolution threads running
  // Held while a job resumes its connection, and while the daemon is being stopped.
  std::mutex resumeMutex_;
  bool stopped_ = false;
};

}  // namespace tolvane::resolver
