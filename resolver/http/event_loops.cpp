#include "http/event_loops.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>

// clang-format off
#include <boost/asio/post.hpp>
// clang-format on

#include "log/log_line.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/thread_name.h"

namespace tolvane::resolver {
namespace {

// Log lines a loop gathers are written by this much at most in one go.
constexpr std::size_t kLogBatch = 64 * 1024;
constexpr std::size_t kRememberedAddresses = 64;
constexpr std::size_t kMaxRememberedTarget = 1024;

}  // namespace

void LogWriter::Add(std::string_view line) {
  log_.append(line);
  if (!flushPosted_) {
    Flush();
    flushPosted_ = true;
    try {
      boost::asio::post(io_, [this] { Flush(); });
    } catch (const std::exception&) {
      flushPosted_ = false;
    }
  } else if (log_.size() >= kLogBatch) {
    Write();
  }
}

void LogWriter::Flush() {
  flushPosted_ = false;
  Write();
}

// Straight to the descriptor: stdio's lock on stderr was contended by the loops. A pipe keeps
// a write of at most kWholeStderrWrite bytes whole, so each write ends at a line's end within
// that size and the loops' lines never interleave mid-line.
void LogWriter::Write() {
  std::string_view rest = log_;
  while (!rest.empty()) {
    std::size_t size = rest.size();
    if (size > kWholeStderrWrite) {
      const std::size_t end = rest.rfind('\n', kWholeStderrWrite - 1);
      size = end == std::string_view::npos ? kWholeStderrWrite : end + 1;
    }
    const std::size_t written = WriteStderr(rest.data(), size);
    if (written == 0) {
      break;  // stderr is gone or full: the lines are dropped, the answers go on
    }
    rest.remove_prefix(written);
  }
  log_.clear();
}

std::variant<std::shared_ptr<const Url>, AddressError> RecentAddresses::Read(
    const std::string& target) {
  if (const auto found = addresses_.find(target); found != addresses_.end()) {
    return found->second;
  }
  auto read = RequestAddress(target);
  if (auto* error = std::get_if<AddressError>(&read)) {
    return std::move(*error);
  }
  auto url = std::make_shared<const Url>(std::move(std::get<Url>(read)));
  if (target.size() <= kMaxRememberedTarget) {
    if (addresses_.size() >= kRememberedAddresses) {
      addresses_.clear();  // a new set of popular pages: start over
    }
    addresses_.emplace(target, url);
  }
  return url;
}

unsigned EventThreads(unsigned wanted) {
  if (wanted != 0) {
    return wanted;
  }
  // One per core the process may run on: fewer left cores idle while cached answers waited
  // for a loop, more (on a machine or a taskset that gives it only some cores) only took
  // turns on the same cores.
  const unsigned cores = UsableCores();
  return std::clamp(cores, 2u, 256u);
}

EventLoops::EventLoops() = default;

EventLoops::~EventLoops() {
  Stop();
}

bool EventLoops::Start(unsigned count, std::string* error) {
  const unsigned loops = EventThreads(count);
  for (unsigned i = 0; i < loops; ++i) {
    loops_.push_back(std::make_unique<EventLoop>());
  }
  try {
    std::size_t index = 0;
    for (EventLoop* loop : All()) {
      loop->work.emplace(loop->io.get_executor());
      const std::string name = index == 0 ? "http-accept" : "http-" + std::to_string(index - 1);
      ++index;
      threads_.emplace_back([loop, name] {
        SetCurrentThreadName(name);
        // A handler that throws is a bug; it must not end the server.
        while (true) {
          try {
            loop->io.run();
            loop->log.Flush();
            return;
          } catch (const std::exception& thrown) {
            LogLine(thrown.what());
          }
        }
      });
    }
  } catch (const std::exception& failure) {
    Stop();
    if (error != nullptr) {
      *error = std::string("its event threads could not start: ") + failure.what();
    }
    return false;
  }
  return true;
}

EventLoop& EventLoops::Next() {
  return *loops_[next_++ % loops_.size()];
}

std::vector<EventLoop*> EventLoops::All() {
  std::vector<EventLoop*> all{&accepting_};
  for (const auto& loop : loops_) {
    all.push_back(loop.get());
  }
  return all;
}

void EventLoops::Stop() {
  const bool running = !threads_.empty();
  for (EventLoop* loop : All()) {
    loop->work.reset();
    loop->io.stop();
  }
  for (std::thread& thread : threads_) {
    thread.join();
  }
  threads_.clear();
  if (!running) {
    return;
  }
  // A pending accept on the accepting loop holds the socket it accepts into, which belongs to a
  // connection loop. Left queued, it would be destroyed with the accepting loop, after the
  // connection loops are gone (a use after free AddressSanitizer caught at exit). So what the
  // accepting loop still has to do (the listeners' close, the accepts it aborts) runs here,
  // while every loop is alive; the server's parts those handlers use still are too.
  accepting_.io.restart();
  try {
    while (accepting_.io.poll() > 0) {
    }
  } catch (const std::exception& thrown) {
    LogLine(thrown.what());
  }
  accepting_.io.stop();
}

}  // namespace tolvane::resolver
