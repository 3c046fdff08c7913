// The event loops: one io_context and thread ("http-N") per core the process may run on, and
// one ("http-accept") for the listening sockets and the idle watch. Each connection lives on
// one loop, so its handlers never run at once and the threads do not contend for one queue.
// Each loop writes its connections' request log lines, and remembers the page addresses it
// read lately.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
// clang-format on

#include "http/request_address.h"
#include "url/url.h"

namespace tolvane::resolver {

/// One loop's request log: lines gathered while the loop is busy and written to stderr when it
/// has run the handlers that were ready, so that threads do not queue on stderr's lock once per
/// request. Touched by the loop's thread only.
class LogWriter {
 public:
  explicit LogWriter(boost::asio::io_context& io) : io_(io) {}
  /// The first line after a quiet spell is written at once, as a lone request's line is
  /// expected right after its answer; the lines that follow while the loop is busy are written
  /// together once it has run the handlers that were ready.
  void Add(std::string_view line);
  void Flush();

 private:
  void Write();
  boost::asio::io_context& io_;
  std::string log_;
  bool flushPosted_ = false;
};

/// Page addresses one loop read lately, by request target: reading one takes the URL parser
/// (libcurl's), which stood out in profiles of cached answers, and a popular page is asked for
/// by the same target again and again. Short targets only, a bounded number.
class RecentAddresses {
 public:
  std::variant<std::shared_ptr<const Url>, AddressError> Read(const std::string& target);

 private:
  std::unordered_map<std::string, std::shared_ptr<const Url>> addresses_;
};

struct EventLoop {
  // The concurrency hint 1 tells Asio that one thread runs the context: a handler that
  // completes at once, or one posted from the loop's own thread, goes to that thread's own
  // queue instead of taking the scheduler's lock and waking a thread.
  boost::asio::io_context io{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  LogWriter log{io};
  RecentAddresses addresses;
};

class EventLoops {
 public:
  EventLoops();
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  /// Makes `count` connection loops (0: one per core the process may run on) and starts every
  /// thread; false with the reason in `error` when a thread cannot be started.
  bool Start(unsigned count, std::string* error);
  [[nodiscard]] bool Started() const { return !threads_.empty(); }
  /// The next connection loop, in turn. From the accepting loop only.
  EventLoop& Next();
  /// The loop of the listening sockets and timers of the server as a whole.
  EventLoop& Accepting() { return accepting_; }
  /// Stops every loop and joins its thread. Idempotent.
  void Stop();

 private:
  std::vector<EventLoop*> All();
  // Declared first: the loops' end destroys their last connections, which use the server.
  EventLoop accepting_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::size_t next_ = 0;
  std::vector<std::thread> threads_;
};

/// The number of connection loops for `wanted` (0: one per core this process may run on, as
/// its CPU affinity says, at least 2).
unsigned EventThreads(unsigned wanted);

}  // namespace tolvane::resolver
