/*
 * Decides whether a request's Host names this service, by exact search in two lists of lower-case
 * names. Listening sockets and operator names fill the lists. A lookup tries the name as given in
 * the first list, then without its port in the second.
 */
#include "http/host_names.h"

#include <algorithm>

#include "url/url.h"

namespace tolvane::resolver {
namespace {

// The last colon begins a port unless a ']' follows it: "[::1]:80" has one, "[::1]" has none.
bool HasPort(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon != std::string_view::npos && name.find(']', colon) == std::string_view::npos;
}

void AddOnce(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    names.push_back(std::move(name));
  }
}

}  // namespace

void HostNames::AddListening(std::string_view address, int port) {
  const std::string p = ":" + std::to_string(port);
  for (const std::string& name : {LowerAscii(address), std::string("localhost"),
                                  std::string("127.0.0.1"), std::string("[::1]")}) {
    AddOnce(withPort_, name + p);
    if (port == 80) {
      AddOnce(withPort_, name);  // the default port goes unnamed
    }
  }
}

void HostNames::AddServerName(std::string_view name) {
  std::string lower = LowerAscii(name);
  (HasPort(lower) ? withPort_ : anyPort_).push_back(std::move(lower));
}

bool HostNames::Allowed(std::string_view host) const {
  std::string name = LowerAscii(host);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
    name.pop_back();
  }
  if (std::find(withPort_.begin(), withPort_.end(), name) != withPort_.end()) {
    return true;
  }
  // A name given without a port matches with any port: behind a proxy the port is the
  // proxy's.
  if (HasPort(name)) {
    // With only port 80 listened on, "localhost:81" is cut to "localhost" but sought in anyPort_
    // alone, so the portless name kept in withPort_ does not let it through.
    name.resize(name.rfind(':'));
  }
  return std::find(anyPort_.begin(), anyPort_.end(), name) != anyPort_.end();
}

}  // namespace tolvane::resolver
