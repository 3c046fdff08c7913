// One connection's life: read a request head (in time), route it, answer it at once or hand
// it to the service and answer when the service does (or at the deadline, whatever the work is
// doing), write, and wait for the next request on a kept-alive connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
// clang-format on

#include "http/connection_registry.h"
#include "http/event_loops.h"
#include "http/host_names.h"
#include "http/reply_writer.h"
#include "http/router.h"
#include "http/server.h"

namespace tolvane::resolver {

/// The requests in work and when the last one began or ended, for --exit-after-idle.
struct RequestActivity {
  using Clock = std::chrono::steady_clock;
  std::atomic<std::size_t> inWork{0};
  std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
  void Began() {
    ++inWork;
    last = Clock::now().time_since_epoch().count();
  }
  void Ended() {
    last = Clock::now().time_since_epoch().count();
    --inWork;
  }
};

/// What every session of one server uses; outlives them.
struct SessionShared {
  ResolveService* service = nullptr;
  const ServerOptions* options = nullptr;
  const ServerSeams* seams = nullptr;
  const HostNames* hosts = nullptr;
  ConnectionRegistry* registry = nullptr;
  RequestActivity* activity = nullptr;
  const std::atomic<bool>* stopping = nullptr;
};

class Session final : public Connection, public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;
  /// A refusing session is counted nowhere: it reads one request head within a second, serves
  /// it when that costs no worker (/healthz, the poster, a cached answer) and else answers it
  /// 503, and closes; a client turned away is told so and when to come back.
  Session(const SessionShared& shared, EventLoop& loop, boost::asio::ip::tcp::socket socket,
          std::string address, bool refusing);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start();
  void Shed() override;
  void ForceClose() override;

 private:
  template <typename Action>
  void Post(Action action);
  void ReadHead();
  void WaitForNext();
  void OnRead(boost::beast::error_code ec);
  void Begin();
  void Handle(const boost::beast::http::request<boost::beast::http::string_body>& request);
  void Fail(std::string_view what);
  void Resolve(const std::string& target);
  void StopWaiting();
  void Send(Response response);
  void EndWork();
  void OnWritten(boost::beast::error_code ec);
  void Log();
  void Close();

  const SessionShared& shared_;
  EventLoop& loop_;  // the one whose context runs this connection
  const std::string address_;
  const bool refusing_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  boost::asio::steady_timer deadline_;

  // The request in work.
  std::uint64_t serial_ = 0;
  Clock::time_point start_ = Clock::now();
  std::string path_ = "-";
  std::string host_ = "-";  // the page's host only: a page address's query may carry tokens
  std::string cache_ = "-";
  const char* cause_ = nullptr;  // a failure's typed cause
  std::string client_;           // the client for the log
  std::string clientKey_;        // the client as the limits count it
  bool inWork_ = false;          // counted among the server's requests in work
  int status_ = 0;
  bool keepAlive_ = true;
  bool headOnly_ = false;
  bool json_ = false;
  bool waiting_ = false;         // on the service's answer
  bool countedWaiting_ = false;  // among its client's waiting work
  bool closed_ = false;
  Response response_;
  std::string head_;
  std::string line_;      // the log line being made, kept for its capacity
  RoutedRequest routed_;  // the request being routed, kept for its capacity
};

}  // namespace tolvane::resolver
