// The resolver's one thread for periodic and waiting work: Redis reconnects, lease renewals,
// the browser's idle close and spare page are timers on one io_context here rather than a
// thread, a flag and a condition variable each.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tolvane::resolver {

class Housekeeping {
 public:
  /// What a task's work returns: when to run next, or kIdle to wait until RunSoon.
  using Next = std::chrono::milliseconds;
  static constexpr Next kIdle{-1};

  class Task;

  /// Starts the thread ("housekeeping").
  Housekeeping();
  /// Stops the context and joins the thread. Every Task made here must be destroyed first.
  ~Housekeeping();
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

  /// For asynchronous operations of one's own (sockets, descriptors, signal sets). Handlers
  /// run on the housekeeping thread and must not block.
  boost::asio::io_context& Context() { return context_; }

  /// True on the housekeeping thread.
  [[nodiscard]] bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  /// Runs `work` on the housekeeping thread after `first`, then after each delay it returns
  /// (kIdle: not until RunSoon). `work` must not block for long; an exception it throws is
  /// logged and the task waits for RunSoon. The task stops when the returned handle is
  /// destroyed.
  [[nodiscard]] std::unique_ptr<Task> Every(Next first, std::function<Next()> work);

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_;
  std::thread thread_;
};

/// A task of Housekeeping::Every. Its destructor waits until the work is not running (unless
/// called from the work itself, on the housekeeping thread), so that nothing the work uses
/// may go away under it.
class Housekeeping::Task {
 public:
  struct State;
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  /// Runs the work as soon as the thread is free, instead of at its next time. Safe from any
  /// thread; several calls before it runs make one run.
  void RunSoon();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::resolver
