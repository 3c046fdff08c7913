/*
 * Opens or takes over a listening socket and runs its accept loop as a chain of handlers, each
 * accept started by the one before. Bind or Adopt has to succeed before Accept. After an error the
 * chain goes on through a timer, and Close ends it in either state, as both handlers check the
 * acceptor before they go on.
 */
#include "http/listener.h"

// clang-format off
#include <boost/asio/ip/v6_only.hpp>
// clang-format on

#include <optional>

#include <socket_headers.h>

#include "platform/process.h"

namespace tolvane::resolver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool Listener::Bind(const std::string& host, int port, std::string* error) {
  const auto fail = [error](std::string why) {
    if (error != nullptr) {
      *error = std::move(why);
    }
    return false;
  };
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) {
    return fail("not a numeric address");
  }
  if (port < 0 || port > 65535) {
    return fail("not a port");
  }
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) {
    PrepareListener(static_cast<std::uintptr_t>(acceptor_.native_handle()));
    // Has to be set before bind: the socket then takes IPv6 only and leaves the same port free for
    // an IPv4 listener.
    if (address.is_v6()) {
      acceptor_.set_option(asio::ip::v6_only(true), ec);
    }
    acceptor_.bind(endpoint, ec);
  }
  if (!ec) {
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    // Closed so that a later Bind can open the acceptor again.
    acceptor_.close(ignored);
    return fail(ec.message());
  }
  return true;
}

bool Listener::Adopt(int fd, std::string* error) {
  const auto fail = [error](std::string why) {
    if (error != nullptr) {
      *error = std::move(why);
    }
    return false;
  };
  std::string why;
  const std::optional<int> family = HandedListenerFamily(fd, &why);
  if (!family) {
    return fail(why);
  }
  boost::system::error_code ec;
  acceptor_.assign(*family == AF_INET ? tcp::v4() : tcp::v6(),
                   static_cast<asio::detail::socket_type>(fd), ec);
  if (ec) {
    return fail("descriptor " + std::to_string(fd) + ": " + ec.message());
  }
  return true;
}

void Listener::Accept(PickLoop pick, Take take) {
  // Picked before the accept starts, because the new socket is made on this loop's io_context. The
  // handler runs on the acceptor's own.
  EventLoop& loop = pick();
  acceptor_.async_accept(loop.io, [this, &loop, pick = std::move(pick), take = std::move(take)](
                                      boost::system::error_code ec, tcp::socket socket) mutable {
    // Close may come after an accept has completed but before its handler runs: `ec` is then clear
    // and only is_open() tells.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
      return;
    }
    if (ec) {
      // Out of descriptors or memory: try again shortly instead of spinning on the error.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([this, pick = std::move(pick),
                         take = std::move(take)](boost::system::error_code waited) mutable {
        // The same holds for the timer: a cancel that comes after it expired leaves `waited`
        // clear.
        if (!waited && acceptor_.is_open()) {
          Accept(std::move(pick), std::move(take));
        }
      });
      return;
    }
    take(std::move(socket), loop);
    Accept(std::move(pick), std::move(take));
  });
}

void Listener::Close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

bool Listener::Local(tcp::endpoint& endpoint, std::string* error) const {
  boost::system::error_code ec;
  // After a Bind to port 0 this gives the port the system chose.
  endpoint = acceptor_.local_endpoint(ec);
  if (ec && error != nullptr) {
    *error = ec.message();
  }
  return !ec;
}

}  // namespace tolvane::resolver
