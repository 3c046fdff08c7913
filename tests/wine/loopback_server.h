// A one-thread HTTP server on 127.0.0.1 with an ephemeral port, for the WinINet fetch tests:
// it records each request's head and answers with a scripted response.
#pragma once

#include <winsock2.h>
// ws2tcpip.h needs winsock2.h first.
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::testing {

struct ScriptedResponse {
  std::string head;  // status line and headers, each line ending in CR LF, plus the empty line
  std::string body;
  std::size_t stallAfter = std::string::npos;  // bytes of the body sent before stalling
  std::chrono::milliseconds stall{0};
};

class LoopbackServer {
 public:
  /// `onRequest`, when given, runs on the server's thread with each request's head before the
  /// response goes out.
  explicit LoopbackServer(ScriptedResponse response,
                          std::function<void(const std::string&)> onRequest = {})
      : response_(std::move(response)), onRequest_(std::move(onRequest)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    int size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// The heads of the requests so far (request line and headers, up to the empty line).
  std::vector<std::string> Requests() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) {
        return;
      }
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          break;
        }
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      if (onRequest_) {
        onRequest_(head);
      }
      Send(client, response_.head);
      if (response_.stallAfter == std::string::npos) {
        Send(client, response_.body);
      } else {
        Send(client, response_.body.substr(0, response_.stallAfter));
        std::this_thread::sleep_for(response_.stall);
      }
      shutdown(client, SD_BOTH);
      closesocket(client);
    }
  }

  static void Send(SOCKET client, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const int n = send(client, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
      if (n <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  ScriptedResponse response_;
  std::function<void(const std::string&)> onRequest_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tolvane::testing
