// One listening socket and its accept loop: bound here (Bind) or handed over by systemd
// (Adopt). Errors carry the system's reason.
#pragma once

#include <functional>
#include <string>

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
// clang-format on

#include "http/event_loops.h"

namespace tolvane::resolver {

class Listener {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  /// Picks the loop a newcomer's socket is made on.
  using PickLoop = std::function<EventLoop&()>;
  /// Takes an accepted socket with its loop.
  using Take = std::function<void(Socket socket, EventLoop& loop)>;

  /// Lives on `io` (the accepting loop).
  explicit Listener(boost::asio::io_context& io) : acceptor_(io), retry_(io) {}

  /// Binds and listens on `host` (numeric) and `port`; false with the reason in `error`.
  bool Bind(const std::string& host, int port, std::string* error);
  /// Takes `fd`, a listening IPv4 or IPv6 TCP socket; false with the reason in `error` (the
  /// descriptor is then the caller's still).
  bool Adopt(int fd, std::string* error);

  /// Accepts connections until Close, each on the loop `pick` gives, handing each to `take`. On the
  /// accepting loop's thread.
  void Accept(PickLoop pick, Take take);
  /// Stops accepting and closes the socket. On the accepting loop's thread.
  void Close();

  /// The address listened on; false when the socket has none.
  bool Local(boost::asio::ip::tcp::endpoint& endpoint, std::string* error) const;

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
};

}  // namespace tolvane::resolver
