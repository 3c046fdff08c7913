// The page fetch's contract as tables, the same for every backend's PageFetcher: what the
// request line carries, which bodies come back, which addresses give the empty result without
// a request, and where the address parts' limits lie. Standard library only; the loopback
// server that serves them is tests/support/loopback_server.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::testing::fetch_contract {

// The header lines every request carries (each as it stands after its CR LF).
inline std::vector<std::string> RequiredHeaders() {
  return {"User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)\r\n", "Accept: */*\r\n"};
}

struct TargetCase {
  std::string object;  // what follows the authority in the address
  std::string target;  // what the request line carries
};

// The fragment is cut, dot segments resolve, bytes a request target cannot carry go out
// percent-encoded, and escapes already there stay.
inline std::vector<TargetCase> RequestTargets() {
  return {
      {"/p?q=1#frag", "/p?q=1"},
      {"/p#a#b", "/p"},
      {"/a b/?v= x", "/a%20b/?v=%20x"},
      {"/\xC4\xE3\xBA\xC3?k=\"<>\\^`{|}", "/%C4%E3%BA%C3?k=%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/already%20done%2F?x=%41", "/already%20done%2F?x=%41"},
      {"/a/b/../c/./d", "/a/c/d"},
      {"/tab\there", "/tab%09here"},
      {"", "/"},
  };
}

struct BodyCase {
  std::string name;
  std::string response;  // the whole answer, status line to the last body byte
  std::string body;      // what the fetch gives
};

// The body comes back as received whatever the status, framing or encoding headers say.
inline std::vector<BodyCase> Bodies() {
  const std::string big(250000, 'b');
  const std::string withNul("a\0b\0c", 5);
  return {
      {"404 page", "HTTP/1.1 404 Not Found\r\nContent-Length: 18\r\n\r\n<h1>not found</h1>",
       "<h1>not found</h1>"},
      {"500 page", "HTTP/1.0 500 Oops\r\n\r\nbroken", "broken"},
      {"no content length, read to the end", "HTTP/1.0 200 OK\r\n\r\n" + big, big},
      {"with content length", "HTTP/1.0 200 OK\r\nContent-Length: 250000\r\n\r\n" + big, big},
      {"nul bytes kept", "HTTP/1.0 200 OK\r\n\r\n" + withNul, withNul},
      {"empty body", "HTTP/1.0 204 No Content\r\n\r\n", ""},
      {"content length larger than sent", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart",
       "part"},
      {"gzip body not decoded", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\nnot-gzip",
       "not-gzip"},
  };
}

// Addresses that give the empty result at once, without any request reaching the live
// server on `port`.
inline std::vector<std::string> RefusedAddresses(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return {
      "",
      "ftp://127.0.0.1:" + p + "/file",
      "file:///etc/passwd",
      "mailto:someone@127.0.0.1",
      "gopher://127.0.0.1:" + p + "/",
      "127.0.0.1:" + p + "/no-scheme",
      "http://",
      "http:///path",
      "http://127.0.0.1:99999/",
      "not an address at all",
      "http://[::1/",
  };
}

struct LimitCase {
  std::string address;
  bool fetched;  // false: the empty result, no request
};

// The address parts' limits (runtime/request_target.h), each just within and just over, for
// a live server at `base` ("http://127.0.0.1:PORT").
inline std::vector<LimitCase> AddressLimits(const std::string& base) {
  const std::string hostPort = base.substr(std::string("http://").size());
  return {
      {base + "/" + std::string(2046, 'o'), true},
      {base + "/" + std::string(2047, 'o'), false},
      // The fragment counts against the object although it is never sent.
      {base + "/" + std::string(2040, 'o') + "#" + std::string(5, 'f'), true},
      {base + "/" + std::string(2040, 'o') + "#" + std::string(6, 'f'), false},
      {"http://" + std::string(127, 'u') + ":p@" + hostPort + "/", true},
      {"http://" + std::string(128, 'u') + ":p@" + hostPort + "/", false},
      {"http://u:" + std::string(127, 'p') + "@" + hostPort + "/", true},
      {"http://u:" + std::string(128, 'p') + "@" + hostPort + "/", false},
      {"http://" + std::string(256, 'h') + "/", false},
  };
}

}  // namespace tolvane::testing::fetch_contract
