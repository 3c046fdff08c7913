// The url layer's own splitter and reference resolution against curl's URL API, on the same
// prepared text. Input: one line, an address; or a base address, a line break and a reference.
//
// Agreement, where both accept: the same scheme, port (default ports dropped), user, password,
// path, query (present or not) and fragment, each compared after percent-decoding (the layer
// escapes more bytes than curl does, but never a different byte), and the same host once both
// are in the layer's canonical form; an IPv6 host is compared as the 16 bytes inet_pton reads
// from either, so that the layer's own IPv6 reader is checked against the C library's.
//
// Where they may differ by design, the case is not compared:
//  - a path with an escaped dot ("%2e"): browsers read "/a/%2e%2e/b" as "/b", curl keeps it,
//    and its literal dot removal runs before the escaped one could;
//  - an IPv6 zone ("[fe80::1%25eth0]"): curl takes it apart, the layer refuses the address;
//  - a relative path reference: curl's own join drops a leading "./" or "../" with the slash
//    after it ("./?q" loses the base's trailing "/", ".//x" its empty segment) and an empty
//    segment the base's path begins with ("//a/b" and "c" give "/c"). curl is handed the
//    absolute address of the base's directory with the reference appended instead (RFC 3986's
//    merge), and so checks the cut and the dot removal;
//  - a host with "%" once decoded: curl hands its host decoded and the old pipeline decoded it
//    a second time ("a%2541" became "aa"); browsers decode once, and "%" is no host byte;
//  - the base's fragment: curl 7.88 joins a relative path after the last "/" of the whole base,
//    fragment included ("/a/b#r/x" and "c" give "/a/b#r/c"), so it is handed the base without;
//  - an address only the layer accepts: curl refuses "http://a@b@host/" (browsers read the
//    last "@"), a first path segment with a colon ("1a:b"), and more. Only the reverse fails.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "url/url.h"
#include "url/url_parts.h"

namespace {

using tolvane::resolver::LowerAscii;
using tolvane::resolver::PercentDecode;
using tolvane::resolver::Url;
namespace url_parts = tolvane::resolver::url_parts;

struct CurluDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurluPtr = std::unique_ptr<CURLU, CurluDeleter>;

struct Parts {
  std::string scheme, user, password, host, port, path;
  std::optional<std::string> query, fragment;
  bool zone = false;
};

std::optional<std::string> Get(CURLU* handle, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string text(value);
  curl_free(value);
  return text;
}

// The parts curl reads from `text`, resolved against `base` when there is one.
std::optional<Parts> CurlParts(const std::string* base, const std::string& text) {
  CurluPtr handle(curl_url());
  if (!handle) {
    return std::nullopt;
  }
  if (base != nullptr &&
      curl_url_set(handle.get(), CURLUPART_URL, base->c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  Parts parts;
  const auto scheme = Get(handle.get(), CURLUPART_SCHEME);
  const auto host = Get(handle.get(), CURLUPART_HOST);
  if (!scheme || !host || (*scheme != "http" && *scheme != "https")) {
    return std::nullopt;
  }
  parts.scheme = *scheme;
  parts.host = *host;
  parts.user = Get(handle.get(), CURLUPART_USER).value_or("");
  parts.password = Get(handle.get(), CURLUPART_PASSWORD).value_or("");
  parts.port = Get(handle.get(), CURLUPART_PORT).value_or("");
  if ((parts.scheme == "http" && parts.port == "80") ||
      (parts.scheme == "https" && parts.port == "443")) {
    parts.port.clear();
  }
  parts.path = Get(handle.get(), CURLUPART_PATH).value_or("/");
  parts.query = Get(handle.get(), CURLUPART_QUERY);
  parts.fragment = Get(handle.get(), CURLUPART_FRAGMENT);
  if (parts.fragment && parts.fragment->empty()) {
    parts.fragment.reset();
  }
  parts.zone = Get(handle.get(), CURLUPART_ZONEID).has_value();
  return parts;
}

std::optional<std::array<unsigned char, 16>> Ipv6Bytes(const std::string& bracketed) {
  if (bracketed.size() < 3 || bracketed.front() != '[' || bracketed.back() != ']') {
    return std::nullopt;
  }
  const std::string inner = bracketed.substr(1, bracketed.size() - 2);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> Decoded(const std::optional<std::string>& text) {
  return text ? std::optional<std::string>(PercentDecode(*text)) : std::nullopt;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "url_diff: %s differs\n", what);
  std::abort();
}

// `ours` is the layer's answer for the text that curl read as `theirs` (nothing: refused).
void Compare(const std::optional<Url>& ours, const std::optional<Parts>& theirs, bool escapedDots) {
  // curl's host must also be one the layer can write: the old pipeline refused it otherwise.
  const auto theirHost = theirs ? url_parts::SerializeHost(theirs->host) : std::nullopt;
  if (!theirs || theirs->zone || !theirHost || theirs->host.find('%') != std::string::npos) {
    return;
  }
  if (!ours) {
    Fail("acceptance (curl takes it, the layer refuses it)");
  }
  // Read the layer's answer back into parts the same way, from its serialized form.
  const auto mine = CurlParts(nullptr, ours->href);
  if (!mine) {
    Fail("serialization (curl refuses the layer's answer)");
  }
  if (mine->scheme != theirs->scheme)
    Fail("scheme");
  if (ours->host != *theirHost)
    Fail("host");
  if (theirs->host.starts_with('[')) {
    const auto a = Ipv6Bytes(theirs->host);
    const auto b = Ipv6Bytes(ours->host);
    if (!a || !b || *a != *b)
      Fail("IPv6 host");
  }
  if (mine->port != theirs->port)
    Fail("port");
  if (PercentDecode(mine->user) != PercentDecode(theirs->user))
    Fail("user");
  if (PercentDecode(mine->password) != PercentDecode(theirs->password))
    Fail("password");
  if (!escapedDots && PercentDecode(mine->path) != PercentDecode(theirs->path))
    Fail("path");
  if (Decoded(mine->query) != Decoded(theirs->query))
    Fail("query");
  if (Decoded(mine->fragment) != Decoded(theirs->fragment))
    Fail("fragment");
}

bool HasEscapedDot(const std::string& text) {
  return LowerAscii(text).find("%2e") != std::string::npos;
}

bool IsHttp(const std::string& prepared) {
  const std::string lower = LowerAscii(prepared.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (!tolvane::resolver::IsUtf8(input) || input.find('\0') != std::string::npos) {
    return 0;  // both refuse these before any parsing (curl reads C strings)
  }
  const std::size_t nl = input.find('\n');
  if (nl == std::string::npos) {
    const std::string text = url_parts::Prepare(input);
    const auto ours = tolvane::resolver::ParseUrl(input);
    Compare(ours, IsHttp(text) ? CurlParts(nullptr, text) : std::nullopt, HasEscapedDot(text));
    return 0;
  }
  const auto base = tolvane::resolver::ParseUrl(input.substr(0, nl));
  if (!base) {
    return 0;
  }
  const std::string reference = input.substr(nl + 1);
  const std::string text = url_parts::Prepare(reference);
  // A fragment alone and an absolute reference are the layer's ParseUrl, checked above; the
  // rest is resolved by curl against the layer's own serialized base.
  if (text.empty() || text[0] == '#' || text.find(':') < text.find_first_of("/?#")) {
    return 0;
  }
  std::string curlText = text;
  if (text[0] != '/' && text[0] != '?') {
    // The base up to the last "/" of its path: its host holds no "/", its path begins with one.
    const std::string noQuery = base->WithoutFragment().substr(0, base->href.find('?'));
    curlText = noQuery.substr(0, noQuery.rfind('/') + 1) + text;
  }
  const auto ours = tolvane::resolver::ResolveUrl(*base, reference);
  const std::string curlBase = base->WithoutFragment();
  Compare(ours, CurlParts(&curlBase, curlText), HasEscapedDot(text));
  return 0;
}
