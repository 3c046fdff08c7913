// The fetch's transport on Windows: WinHTTP (its content decoding and the system's certificate
// checks) through a guard proxy of the call's own. WinHTTP resolves names itself and has no
// hook before it connects, so it is pointed at the proxy, which resolves each name, judges the
// address it got and connects to exactly that address: a name that answers differently the
// second time cannot slip past the guard.
#include <windows.h>
#include <winhttp.h>
#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fetch/content_decoding.h"
#include "fetch/fetch_transport.h"
#include "proxy/guard_proxy.h"

namespace tolvane::resolver {
namespace fetch_detail {
namespace {

constexpr wchar_t kUserAgent[] = L"Mozilla/5.0 (compatible; tolvane-resolver/0.1)";
constexpr std::size_t kReadChunk = 64 * 1024;
// A 407 is answered with the proxy's credentials this many times before the hop gives up.
constexpr int kMostProxyAuthTries = 2;

struct HandleCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Serialized URLs and the header lines sent are ASCII; any other byte goes as its Latin-1
// code point, as WinHTTP sends header text.
std::wstring Wide(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (const char c : text) {
    wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  return wide;
}

// Response headers come back as UTF-16 of the bytes sent: Latin-1 again, the rest as '?'.
std::string Narrow(std::wstring_view text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (const wchar_t c : text) {
    narrow += c <= 0xff ? static_cast<char>(static_cast<unsigned char>(c)) : '?';
  }
  return narrow;
}

// What the proxy did for one hop, from its log: a refusal and its reason, or a request passed on.
struct ProxyWatch {
  std::mutex mutex;
  std::size_t forwarded = 0;
  std::size_t unauthenticated = 0;
  std::string refusal;  // the last reason the proxy gave, empty for none
};

// The proxy's refusals in the fetch's own terms, as the libcurl transport reports the same
// failures.
HopResult Refused(const std::string& why) {
  HopResult result;
  if (why == "the guard refused the address") {
    result.outcome = HopOutcome::kRefused;
  } else if (why == "the guard refused the name") {
    result.outcome = HopOutcome::kRefused;
    result.refusedName = true;
  } else if (why == "the host name could not be found") {
    result.outcome = HopOutcome::kNameUnknown;
  } else if (why == "no address of the host answered") {
    result.outcome = HopOutcome::kNetwork;
    result.message = "Couldn't connect to server";
  } else {
    result.outcome = HopOutcome::kNetwork;
    result.message = "the fetch's guard refused the request: " + why;
  }
  return result;
}

HopResult Broken(DWORD error) {
  HopResult result;
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // what Wine's WinHTTP reports for a time-out
      result.outcome = HopOutcome::kTimeout;
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      result.outcome = HopOutcome::kNameUnknown;
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
      result.outcome = HopOutcome::kNetwork;
      result.message = "Couldn't connect to server";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      result.outcome = HopOutcome::kNetwork;
      result.message = "the page's certificate or TLS handshake failed";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      result.outcome = HopOutcome::kNetwork;
      result.message = "the page's server answered with something other than HTTP";
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      throw std::bad_alloc();
    default:
      result.outcome = HopOutcome::kNetwork;
      result.message = "the transfer failed (WinHTTP error " + std::to_string(error) + ")";
  }
  return result;
}

std::wstring RawHeaders(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
    return {};
  }
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  raw.resize(size / sizeof(wchar_t));
  return raw;
}

DWORD StatusOf(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return status;
}

// WinHTTP never sends a request for a loopback address through a proxy, whatever its bypass list
// says (Windows and Wine alike), and the guard must see every connection. Such a host is asked
// for under a name of its own that the proxy is told stands for it (and judges as it would the
// address), with the Host header the address would have had.
struct LoopbackAlias {
  const wchar_t* host;  // as the address names it
  const char* alias;    // the name asked for instead (.invalid: never a real name)
  const char* address;  // what the proxy connects to
};
constexpr LoopbackAlias kLoopbackAliases[] = {
    {L"127.0.0.1", "ipv4-loopback.fetch.invalid", "127.0.0.1"},
    {L"[::1]", "ipv6-loopback.fetch.invalid", "::1"},
};

int Milliseconds(std::chrono::milliseconds span) {
  return static_cast<int>(std::clamp<long long>(span.count(), 1, std::numeric_limits<int>::max()));
}

class WinHttpTransport final : public Transport {
 public:
  WinHttpTransport(const FetchOptions& options, const AddressPolicy& policy)
      : watch_(std::make_shared<ProxyWatch>()) {
    GuardPolicy guard;
    guard.addresses = &policy;
    for (const std::string& entry : options.resolveEntries) {
      if (auto parsed = ParseResolveEntry(entry)) {
        guard.pinned.push_back({parsed->host, parsed->port, parsed->address});
      }
    }
    for (const LoopbackAlias& loopback : kLoopbackAliases) {
      guard.pinned.push_back({loopback.alias, "", loopback.address});
    }
    ProxyCaps caps;
    // Every hop is one request; WinHTTP may ask again once after a 407 or a dropped connection.
    caps.maxRequests = 2 * (static_cast<std::size_t>(std::max(options.maxRedirects, 0)) + 1) + 4;
    // The page cap is counted here, after decoding; the proxy only keeps the totals finite.
    caps.maxBytes = std::numeric_limits<std::size_t>::max() / 4;
    caps.maxBytesPerConnection = caps.maxBytes;
    caps.maxConnectionsAtOnce = 4;
    caps.connectTimeout = options.connectTimeout;
    proxy_ = std::make_unique<GuardProxy>(
        guard, caps,
        [watch = watch_](const ProxyEvent& event) {
          const std::lock_guard lock(watch->mutex);
          if (event.forwarded) {
            ++watch->forwarded;
          } else if (!event.endpoint.empty()) {
            watch->refusal = event.why;
          } else {
            // Without an endpoint: a try without credentials (WinHTTP's first, before the 407),
            // no refusal of the page.
            ++watch->unauthenticated;
          }
        },
        "fetch-proxy");
    const std::wstring proxyName = L"127.0.0.1:" + std::to_wstring(proxy_->Port());
    session_.reset(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyName.c_str(),
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) {
      throw std::runtime_error("WinHttpOpen failed");
    }
    user_ = Wide(proxy_->User());
    password_ = Wide(proxy_->Password());
  }

  HopResult Get(const HopRequest& request, BodySink& sink) override {
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    std::wstring target = Wide(request.target);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(target.c_str(), static_cast<DWORD>(target.size()), 0, &parts) ||
        parts.dwHostNameLength == 0) {
      HopResult bad;
      bad.outcome = HopOutcome::kNetwork;
      bad.message = "the address could not be requested";
      return bad;
    }
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring hostHeader;
    for (const LoopbackAlias& loopback : kLoopbackAliases) {
      // WinHttpCrackUrl gives an IPv6 host without its brackets.
      const std::wstring bare = host.front() == L'[' ? host : L"[" + host + L"]";
      if (host == loopback.host || bare == loopback.host) {
        const bool defaultPort =
            parts.nPort == (parts.nScheme == INTERNET_SCHEME_HTTPS ? INTERNET_DEFAULT_HTTPS_PORT
                                                                   : INTERNET_DEFAULT_HTTP_PORT);
        hostHeader =
            std::wstring(loopback.host) + (defaultPort ? L"" : L":" + std::to_wstring(parts.nPort));
        host = Wide(loopback.alias);
        break;
      }
    }
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) {
      path = L"/";
    }
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    Handle connection(WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (!connection) {
      return Broken(GetLastError());
    }
    Handle call(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                   secure ? WINHTTP_FLAG_SECURE : 0));
    if (!call) {
      return Broken(GetLastError());
    }
    HINTERNET h = call.get();
    // Redirects are followed by the shared logic, hop by hop; cookies are read, never kept.
    // The proxy serves one request per connection and closes it, even after an answer that
    // said keep-alive: a connection kept in WinHTTP's pool would be found dead by the next hop.
    DWORD features =
        WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
    if (!WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
      // A client that would follow redirects itself would skip the hops' own checks.
      HopResult unsafe;
      unsafe.outcome = HopOutcome::kNetwork;
      unsafe.message = "the fetch could not be set up";
      return unsafe;
    }
    // WinHTTP decodes where it can (Windows 8.1 on); where it refuses to (Wine 8, older
    // Windows), the coding is asked for and undone here.
    bool decodeHere = false;
    if (request.decode) {
      DWORD decoding = WINHTTP_DECOMPRESSION_FLAG_ALL;
      decodeHere = !WinHttpSetOption(h, WINHTTP_OPTION_DECOMPRESSION, &decoding, sizeof decoding);
    }
    const int whole = Milliseconds(request.timeout);
    WinHttpSetTimeouts(h, whole, Milliseconds(request.connectTimeout), whole, whole);
    // The wait for the response head has a time-out of its own (90 s unless set), which Wine
    // applies instead of the receive time-out above.
    DWORD headWait = static_cast<DWORD>(whole);
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWait, sizeof headWait);
    std::wstring lines;
    for (const std::string& line : request.headers) {
      lines += Wide(line) + L"\r\n";
    }
    if (decodeHere) {
      lines += L"Accept-Encoding: gzip, deflate\r\n";
    }
    if (!hostHeader.empty()) {
      lines += L"Host: " + hostHeader + L"\r\n";
    }
    if (!secure) {
      // An absolute-form request carries the proxy's credentials itself (the proxy takes them
      // off before passing it on): no 407 round trip. Never on https, where a header added here
      // would travel inside the tunnel to the page's server.
      lines += Wide("Proxy-Authorization: " + proxy_->Authorization()) + L"\r\n";
    }
    if (!WinHttpAddRequestHeaders(h, lines.c_str(), static_cast<DWORD>(lines.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return Broken(GetLastError());
    }

    {
      const std::lock_guard lock(watch_->mutex);
      forwardedBefore_ = watch_->forwarded;
      unauthenticatedBefore_ = watch_->unauthenticated;
      watch_->refusal.clear();
    }
    DWORD status = 0;
    for (int tries = 0;; ++tries) {
      // The proxy's Basic credentials, for WinHTTP to answer a 407 with: a CONNECT's, since an
      // https request carries none itself. (Wine's WinHTTP answers no 407 to a CONNECT.)
      WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, user_.c_str(),
                            password_.c_str(), nullptr);
      if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                              0) ||
          !WinHttpReceiveResponse(h, nullptr)) {
        const DWORD error = GetLastError();
        if (auto refused = Refusal()) {
          return *refused;
        }
        if (auto unheard = Unauthenticated()) {
          return *unheard;
        }
        return Broken(error);
      }
      status = StatusOf(h);
      if (status != HTTP_STATUS_PROXY_AUTH_REQ || tries + 1 >= kMostProxyAuthTries) {
        break;
      }
    }
    if (auto refused = Refusal()) {
      return *refused;
    }
    {
      const std::lock_guard lock(watch_->mutex);
      if (watch_->forwarded == forwardedBefore_) {
        // An answer the proxy never passed on (WinHTTP went around it, or the proxy would not
        // take its credentials) is no answer of the page's.
        HopResult around;
        around.outcome = HopOutcome::kNetwork;
        around.message = status == HTTP_STATUS_PROXY_AUTH_REQ
                             ? "the fetch's guard did not take its credentials"
                             : "the fetch went around its guard";
        return around;
      }
    }

    HopResult result;
    result.head = ParseRawHead(Narrow(RawHeaders(h)));
    result.head.status = static_cast<long>(status);
    std::unique_ptr<ContentDecoder> decoder;
    const std::string& coding = result.head.contentEncoding;
    if (decodeHere && !coding.empty() && coding != "identity") {
      if (!ContentDecoder::Decodes(coding)) {
        result.outcome = HopOutcome::kNetwork;
        result.message = "Unrecognized content encoding type: " + coding;
        return result;
      }
      decoder = std::make_unique<ContentDecoder>(coding);
    }
    const auto take = [&](std::string_view bytes) {
      return sink.Take(bytes, result.head.status, result.head.contentType);
    };
    std::vector<char> buffer(kReadChunk);
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) {
        result.outcome = HopOutcome::kTimeout;
        return result;
      }
      DWORD got = 0;
      if (!WinHttpReadData(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
        HopResult broken = Broken(GetLastError());
        broken.head = std::move(result.head);
        return broken;
      }
      if (got == 0) {
        break;
      }
      const std::string_view bytes(buffer.data(), got);
      if (!decoder) {
        if (!take(bytes)) {
          break;  // the shared logic has what it needs, or knows why not
        }
        continue;
      }
      const auto step = decoder->Feed(bytes, take);
      if (step == ContentDecoder::Step::kStopped) {
        break;
      }
      if (step == ContentDecoder::Step::kBroken) {
        result.outcome = HopOutcome::kNetwork;
        result.message = "Unrecognized or bad HTTP Content or Transfer-Encoding";
        return result;
      }
    }
    result.outcome = HopOutcome::kDone;
    return result;
  }

 private:
  std::optional<HopResult> Refusal() {
    const std::lock_guard lock(watch_->mutex);
    if (watch_->refusal.empty()) {
      return std::nullopt;
    }
    return Refused(watch_->refusal);
  }

  // A hop that failed after the proxy saw only tries without its credentials: WinHTTP did not
  // answer the 407 (Wine's does not on a CONNECT, and goes on to a TLS handshake with the
  // proxy's refusal), so the page was never asked for.
  std::optional<HopResult> Unauthenticated() {
    const std::lock_guard lock(watch_->mutex);
    if (watch_->forwarded != forwardedBefore_ ||
        watch_->unauthenticated == unauthenticatedBefore_) {
      return std::nullopt;
    }
    HopResult result;
    result.outcome = HopOutcome::kNetwork;
    result.message = "the HTTP client did not give the fetch's guard its credentials";
    return result;
  }

  std::shared_ptr<ProxyWatch> watch_;
  std::unique_ptr<GuardProxy> proxy_;  // outlives the handles that go through it
  Handle session_;
  std::wstring user_;
  std::wstring password_;
  // The proxy's counts when the current hop began.
  std::size_t forwardedBefore_ = 0;
  std::size_t unauthenticatedBefore_ = 0;
};

}  // namespace

std::unique_ptr<Transport> MakeTransport(const FetchOptions& options, const AddressPolicy& policy) {
  return std::make_unique<WinHttpTransport>(options, policy);
}

}  // namespace fetch_detail

// WinHTTP needs no process-wide set-up.
FetchGlobal::FetchGlobal() = default;
FetchGlobal::~FetchGlobal() = default;

}  // namespace tolvane::resolver
