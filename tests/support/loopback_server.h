// A small HTTP server on 127.0.0.1 for the fetch tests of both backends: it binds an ephemeral
// port, records every request as it arrived, byte for byte, and answers each with what the
// test's responder writes to the connection. The socket calls come from loopback_socket.h
// (posix/ or winsock/, whichever folder CMake puts on the include path).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_socket.h"

namespace tolvane::testing {

class Connection {
 public:
  explicit Connection(net::Socket socket) : socket_(socket) {}
  // False once the peer has gone.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const long sent = net::SendSome(socket_, bytes.data(), bytes.size());
      if (sent <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // Ends the connection with a reset (RST) instead of an orderly close, once the responder
  // returns.
  void Reset() { reset_ = true; }
  [[nodiscard]] bool WantsReset() const { return reset_; }

 private:
  net::Socket socket_;
  bool reset_ = false;
};

class LoopbackServer {
 public:
  using Responder = std::function<void(const std::string& request, Connection& out)>;

  explicit LoopbackServer(Responder responder) : responder_(std::move(responder)) {
    listener_ = net::ListenOnLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }

  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    net::CloseListener(listener_);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  [[nodiscard]] std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  [[nodiscard]] std::vector<std::string> Requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      if (!net::Readable(listener_, 50)) {
        continue;
      }
      const net::Socket client = net::Accept(listener_);
      if (client == net::kNoSocket) {
        continue;
      }
      std::string request;
      char buf[4096];
      // A request head that never ends is cut after two quiet seconds.
      while (request.find("\r\n\r\n") == std::string::npos && net::Readable(client, 2000)) {
        const long got = net::Receive(client, buf, sizeof buf);
        if (got <= 0) {
          break;
        }
        request.append(buf, static_cast<std::size_t>(got));
      }
      {
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      Connection out(client);
      responder_(request, out);
      net::Close(client, out.WantsReset());
    }
  }

  net::Session session_;
  Responder responder_;
  net::Socket listener_ = net::kNoSocket;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A responder that answers every request with `response`.
inline LoopbackServer::Responder Answer(std::string response) {
  return
      [response = std::move(response)](const std::string&, Connection& out) { out.Send(response); };
}

// "HTTP/1.0 200 OK" with `body`, its Content-Length unless `withLength` is false.
inline std::string Ok(std::string_view body, bool withLength = true) {
  std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n";
  if (withLength) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return head + "\r\n" + std::string(body);
}

// The request's first line, without its line end.
inline std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

}  // namespace tolvane::testing
