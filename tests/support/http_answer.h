// An HTTP answer as the resolver's tests read it off a loopback socket.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace tolvane::resolver::testing {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

/// The status and headers of `raw`, whose head ends at `headEnd` (where its blank line
/// starts), into `answer`; false when `raw` is no HTTP answer.
inline bool ReadHttpHead(const std::string& raw, std::size_t headEnd, HttpAnswer& answer) {
  if (raw.rfind("HTTP/", 0) != 0 || headEnd == std::string::npos) {
    return false;
  }
  answer.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  std::size_t at = raw.find("\r\n") + 2;
  while (at < headEnd) {
    std::size_t end = raw.find("\r\n", at);
    end = end == std::string::npos || end > headEnd ? headEnd : end;
    const std::string_view line(raw.data() + at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string name(line.substr(0, colon));
    for (char& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string_view value = line.substr(colon + 1);
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    answer.headers[name] = std::string(value);
  }
  return true;
}

/// Sends all of `bytes` on `fd`; false when the connection ends first.
inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tolvane::resolver::testing
