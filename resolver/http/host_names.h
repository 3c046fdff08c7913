// The Host names a request may give: those of every socket listened on (with its port),
// localhost, 127.0.0.1 and [::1] with that port, and the operator's --server-name; any other
// is answered 421.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::resolver {

class HostNames {
 public:
  /// The names of a socket listening on `address` ("127.0.0.1", "[::1]") and `port`.
  void AddListening(std::string_view address, int port);
  /// An operator's NAME (any port: behind a proxy the port is the proxy's) or NAME:PORT.
  void AddServerName(std::string_view name);
  /// Whether a request's Host (or absolute-form authority) `host` names this service; case and
  /// trailing blanks do not count.
  [[nodiscard]] bool Allowed(std::string_view host) const;

 private:
  std::vector<std::string> withPort_;  // lower case, with their port
  std::vector<std::string> anyPort_;
};

}  // namespace tolvane::resolver
