#include "platform/win32/fetch_wininet.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/request_target.h"

namespace tolvane::win32 {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

DWORD Millis(std::chrono::milliseconds ms) {
  return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 1, 0x7FFFFFFF));
}

void SetTimeout(HINTERNET handle, DWORD option, DWORD ms) {
  InternetSetOptionA(handle, option, &ms, sizeof ms);
}

}  // namespace

void NativePageFetcher::InternetCloser::operator()(void* handle) const {
  InternetCloseHandle(handle);
}

ByteBuffer NativePageFetcher::FetchPage(const ByteText& address) {
  const std::string_view raw = address.View();
  const bool https = StartsWithNoCase(raw, "https://");
  if (!https && !StartsWithNoCase(raw, "http://")) {
    return {};  // empty, or a scheme this fetch does not speak
  }
  if (!AddressPartsWithinLimits(address)) {
    return {};
  }

  // Percent-encoded first, the address is plain ASCII: the A functions then pass it on
  // whatever the system's ANSI code page, and WinINet sends the request line as it stands.
  const ByteText encoded = EncodeRequestTarget(address);
  DWORD canonicalSize = static_cast<DWORD>(encoded.Size() * 2 + 64);
  std::string canonical(canonicalSize, '\0');
  if (!InternetCanonicalizeUrlA(encoded.CStr(), canonical.data(), &canonicalSize,
                                ICU_BROWSER_MODE | ICU_NO_ENCODE)) {
    return {};
  }
  canonical.resize(canonicalSize);

  std::array<char, kMaxHostBytes + 1> host{};
  std::array<char, kMaxUserBytes + 1> user{};
  std::array<char, kMaxPasswordBytes + 1> password{};
  // Room for the object after escaping, which may triple its raw bytes.
  std::vector<char> object(kMaxObjectBytes * 3 + 1);
  URL_COMPONENTSA parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host.data();
  parts.dwHostNameLength = static_cast<DWORD>(host.size());
  parts.lpszUserName = user.data();
  parts.dwUserNameLength = static_cast<DWORD>(user.size());
  parts.lpszPassword = password.data();
  parts.dwPasswordLength = static_cast<DWORD>(password.size());
  parts.lpszUrlPath = object.data();
  parts.dwUrlPathLength = static_cast<DWORD>(object.size());
  if (!InternetCrackUrlA(canonical.c_str(), static_cast<DWORD>(canonical.size()), 0, &parts) ||
      host[0] == '\0') {
    return {};
  }

  if (!root_) {
    root_.reset(InternetOpenA(kFetchUserAgent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    if (!root_) {
      return {};
    }
  }
  // WinINet's own time-outs are long or endless; a stalled server would freeze the window.
  SetTimeout(root_.get(), INTERNET_OPTION_CONNECT_TIMEOUT, Millis(limits_.connectTimeout));
  SetTimeout(root_.get(), INTERNET_OPTION_SEND_TIMEOUT, Millis(limits_.transferTimeout));
  SetTimeout(root_.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, Millis(limits_.transferTimeout));

  const InternetHandle connection(InternetConnectA(
      root_.get(), host.data(), parts.nPort, user[0] != '\0' ? user.data() : nullptr,
      password[0] != '\0' ? password.data() : nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  if (!connection) {
    return {};
  }
  INTERNET_PROXY_INFO proxy{INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr};
  InternetSetOptionA(root_.get(), INTERNET_OPTION_PROXY, &proxy, sizeof proxy);
  char empty[] = "";
  InternetSetOptionA(connection.get(), INTERNET_OPTION_PROXY_USERNAME, empty, 0);
  InternetSetOptionA(connection.get(), INTERNET_OPTION_PROXY_PASSWORD, empty, 0);

  DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE;
  if (https) {
    flags |= INTERNET_FLAG_SECURE;
  }
  const ByteText target = CutFragment(ByteText(std::string_view(object.data())));
  const char* acceptTypes[] = {"Accept: */* \r\n", nullptr};
  const InternetHandle request(HttpOpenRequestA(connection.get(), "GET",
                                                target.Empty() ? "/" : target.CStr(), "HTTP/1.0",
                                                nullptr, acceptTypes, flags, 0));
  if (!request) {
    return {};
  }
  char headers[] = "Accept: */*\r\n\r\n";
  if (!HttpSendRequestA(request.get(), headers, static_cast<DWORD>(std::strlen(headers)), nullptr,
                        0)) {
    return {};
  }

  DWORD contentLength = 0;
  DWORD lengthSize = sizeof contentLength;
  DWORD readSize = 10240;
  if (HttpQueryInfoA(request.get(), HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER,
                     &contentLength, &lengthSize, nullptr) &&
      contentLength > 0) {
    readSize = std::min<DWORD>(contentLength, 102400 - 1) + 1;
  }

  ByteBuffer body;
  std::vector<char> piece(readSize);
  const auto deadline = std::chrono::steady_clock::now() + limits_.transferTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;  // the whole body took too long: what came so far is the result
    }
    SetTimeout(request.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, Millis(left));
    DWORD read = 0;
    if (!InternetReadFile(request.get(), piece.data(), readSize, &read) || read == 0) {
      break;
    }
    const std::size_t room = limits_.maxBodyBytes - body.Size();
    body.Append(piece.data(), std::min<std::size_t>(read, room));
    if (read >= room) {
      break;  // the size cap: the bytes so far are the result
    }
  }
  return body;
}

}  // namespace tolvane::win32
