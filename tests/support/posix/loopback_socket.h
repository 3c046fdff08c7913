// The socket calls LoopbackServer needs, over POSIX sockets. Its twin for Winsock is
// ../winsock/loopback_socket.h; CMake puts one of the two folders on the include path.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace tolvane::testing::net {

using Socket = int;
inline constexpr Socket kNoSocket = -1;

// Nothing to start or stop on POSIX.
class Session {};

// A listening socket on 127.0.0.1 with an ephemeral port, which it stores in `port`.
inline Socket ListenOnLoopback(std::uint16_t& port) {
  const Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(s, 16);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return s;
}

// True when `s` can be read (or accepted from) within `ms` milliseconds.
inline bool Readable(Socket s, int ms) {
  pollfd pfd{s, POLLIN, 0};
  return ::poll(&pfd, 1, ms) > 0;
}

inline Socket Accept(Socket listener) {
  const Socket s = ::accept(listener, nullptr, nullptr);
  return s < 0 ? kNoSocket : s;
}

// Bytes received, 0 at the peer's end, below 0 on an error.
inline long Receive(Socket s, char* buffer, std::size_t size) {
  return static_cast<long>(::recv(s, buffer, size, 0));
}

// Bytes sent, 0 or below once the peer has gone (no SIGPIPE).
inline long SendSome(Socket s, const char* bytes, std::size_t size) {
  return static_cast<long>(::send(s, bytes, size, MSG_NOSIGNAL));
}

// Ends the connection with an orderly close, or with a reset (RST).
inline void Close(Socket s, bool reset) {
  if (reset) {
    const linger abort{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else {
    ::shutdown(s, SHUT_RDWR);
  }
  ::close(s);
}

inline void CloseListener(Socket s) {
  ::close(s);
}

}  // namespace tolvane::testing::net
