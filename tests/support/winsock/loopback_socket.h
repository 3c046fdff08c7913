// The socket calls LoopbackServer needs, over Winsock (link ws2_32). Its twin for POSIX is
// ../posix/loopback_socket.h; CMake puts one of the two folders on the include path.
#pragma once

#include <winsock2.h>
// ws2tcpip.h needs winsock2.h first.
#include <ws2tcpip.h>

#include <cstddef>
#include <cstdint>

namespace tolvane::testing::net {

using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;

// Winsock for the server's life.
class Session {
 public:
  Session() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Session() { WSACleanup(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// A listening socket on 127.0.0.1 with an ephemeral port, which it stores in `port`.
inline Socket ListenOnLoopback(std::uint16_t& port) {
  const Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(s, 16);
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return s;
}

// True when `s` can be read (or accepted from) within `ms` milliseconds.
inline bool Readable(Socket s, int ms) {
  WSAPOLLFD pfd{s, POLLRDNORM, 0};
  return WSAPoll(&pfd, 1, ms) > 0;
}

inline Socket Accept(Socket listener) {
  return accept(listener, nullptr, nullptr);
}

// Bytes received, 0 at the peer's end, below 0 on an error.
inline long Receive(Socket s, char* buffer, std::size_t size) {
  return recv(s, buffer, static_cast<int>(size), 0);
}

// Bytes sent, 0 or below once the peer has gone.
inline long SendSome(Socket s, const char* bytes, std::size_t size) {
  return send(s, bytes, static_cast<int>(size), 0);
}

// Ends the connection with an orderly close, or with a reset (RST).
inline void Close(Socket s, bool reset) {
  if (reset) {
    const linger abort{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
  } else {
    shutdown(s, SD_BOTH);
  }
  closesocket(s);
}

inline void CloseListener(Socket s) {
  closesocket(s);
}

}  // namespace tolvane::testing::net
