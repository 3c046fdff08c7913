#include "platform/win32/fetch_wininet.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/request_target.h"

namespace tolvane::win32 {
namespace {

using Clock = std::chrono::steady_clock;

DWORD Millis(std::chrono::milliseconds ms) {
  return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 1, 0x7FFFFFFF));
}

// WinINet's bound for one send or receive: a second past the whole transfer's, so that a
// silent server is always ended by the fetch's own deadline (a time-out, with what came so
// far) and never by WinINet's error racing it.
std::chrono::milliseconds StepBound(const FetchLimits& limits) {
  return limits.transferTimeout + std::chrono::seconds(1);
}

void SetTimeout(HINTERNET handle, DWORD option, DWORD ms) {
  InternetSetOptionA(handle, option, &ms, sizeof ms);
}

// The fetch's error for what WinINet's last call left in GetLastError.
FetchError ErrorOf(DWORD code) {
  switch (code) {
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
    case ERROR_INTERNET_CANNOT_CONNECT:
      return FetchError::kConnect;
    case ERROR_INTERNET_TIMEOUT:
      return FetchError::kTimeout;
    case ERROR_INTERNET_INVALID_URL:
    case ERROR_INTERNET_UNRECOGNIZED_SCHEME:
      return FetchError::kBadAddress;
    default:
      return FetchError::kTransfer;
  }
}

// What the transfer's thread needs of the address, copied: the thread may outlive the fetch.
using Target = WinInetTarget;

// One transfer, shared by the fetch and the thread that runs it. The thread runs WinINet's
// blocking calls and keeps what arrives; the fetch waits for it until it is done, the
// whole-transfer deadline passes (WinINet bounds single operations only, and a server that
// trickles a byte now and then never hits those bounds) or a stop is requested. Then the fetch
// ends the transfer: it takes what came so far and closes the connection and request handles,
// WinINet's way to cancel, which makes a send or read blocked on them fail at once. Wine's
// WinINet finishes a blocked call first all the same, so the fetch never waits for the call:
// the thread, left on its own, ends when WinINet lets it, touching only this shared state.
// Each handle is closed exactly once, under the mutex.
class Transfer {
 public:
  enum Slot { kConnection, kRequest };

  Transfer() = default;
  ~Transfer() { CloseLocked(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Takes `handle` into `slot`; false (the handle closed at once) once the transfer has ended.
  bool Adopt(Slot slot, HINTERNET handle) {
    const std::lock_guard lock(mutex_);
    if (ended_) {
      if (handle != nullptr) {
        InternetCloseHandle(handle);
      }
      return false;
    }
    handles_[slot] = handle;
    return handle != nullptr;
  }

  // The handle in `slot` for the next call; null once the transfer has ended.
  HINTERNET Get(Slot slot) {
    const std::lock_guard lock(mutex_);
    return ended_ ? nullptr : handles_[slot];
  }

  void SetStatus(int status) {
    const std::lock_guard lock(mutex_);
    result_.status = status;
  }

  enum class Kept { kMore, kFull, kRefused };

  // Keeps the bytes read, up to `cap` in all: kFull once the body holds `cap` bytes, kRefused
  // once the transfer has ended or no memory is left (what was kept stays).
  Kept Keep(const char* data, std::size_t size, std::size_t cap) {
    const std::lock_guard lock(mutex_);
    if (ended_) {
      return Kept::kRefused;
    }
    const std::size_t room = cap - result_.body.Size();
    try {
      result_.body.Append(data, std::min(size, room));
    } catch (const std::bad_alloc&) {
      return Kept::kRefused;
    }
    return size >= room ? Kept::kFull : Kept::kMore;
  }

  // The thread is done, and `error` is how.
  void Finish(FetchError error) {
    {
      const std::lock_guard lock(mutex_);
      result_.error = error;
      done_ = true;
    }
    changed_.notify_all();
  }

  // Waits until the thread is done, `deadline` passes or `stop` is requested; gives the
  // result, or what came so far with kTimeout or kCancelled (the transfer then ended).
  FetchResult Await(Clock::time_point deadline, const std::stop_token& stop, bool& done) {
    std::unique_lock lock(mutex_);
    done = changed_.wait_until(lock, stop, deadline, [this] { return done_; });
    if (!done) {
      ended_ = true;
      result_.error = stop.stop_requested() ? FetchError::kCancelled : FetchError::kTimeout;
      CloseLocked();
    }
    return std::move(result_);
  }

 private:
  // The request first: it is the one a blocked call waits on.
  void CloseLocked() {
    for (const Slot slot : {kRequest, kConnection}) {
      if (HINTERNET handle = std::exchange(handles_[slot], nullptr); handle != nullptr) {
        InternetCloseHandle(handle);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::array<HINTERNET, 2> handles_{};
  FetchResult result_{{}, 0, FetchError::kTransfer};
  bool ended_ = false;
  bool done_ = false;
};

// The GET itself, on the transfer's thread: its outcome goes into `transfer`.
void RunTransfer(Transfer& transfer, const Target& target, HINTERNET root,
                 const FetchLimits& limits) {
  const auto failed = [&transfer] { transfer.Finish(ErrorOf(GetLastError())); };
  if (!transfer.Adopt(Transfer::kConnection,
                      InternetConnectA(root, target.host.c_str(), target.port,
                                       target.user.empty() ? nullptr : target.user.c_str(),
                                       target.password.empty() ? nullptr : target.password.c_str(),
                                       INTERNET_SERVICE_HTTP, 0, 0))) {
    return failed();
  }
  HINTERNET connection = transfer.Get(Transfer::kConnection);
  char empty[] = "";
  InternetSetOptionA(connection, INTERNET_OPTION_PROXY_USERNAME, empty, 0);
  InternetSetOptionA(connection, INTERNET_OPTION_PROXY_PASSWORD, empty, 0);

  DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE;
  if (target.https) {
    flags |= INTERNET_FLAG_SECURE;
  }
  const char* acceptTypes[] = {"Accept: */* \r\n", nullptr};
  if (connection == nullptr ||
      !transfer.Adopt(Transfer::kRequest,
                      HttpOpenRequestA(connection, "GET", target.object.c_str(), "HTTP/1.0",
                                       nullptr, acceptTypes, flags, 0))) {
    return failed();
  }
  HINTERNET request = transfer.Get(Transfer::kRequest);
  // Also on the request itself: Wine takes a request's time-outs from it, not from the root.
  SetTimeout(request, INTERNET_OPTION_SEND_TIMEOUT, Millis(StepBound(limits)));
  SetTimeout(request, INTERNET_OPTION_RECEIVE_TIMEOUT, Millis(StepBound(limits)));
  char headers[] = "Accept: */*\r\n\r\n";
  if (request == nullptr ||
      !HttpSendRequestA(request, headers, static_cast<DWORD>(std::strlen(headers)), nullptr, 0)) {
    return failed();
  }

  DWORD status = 0;
  DWORD statusSize = sizeof status;
  // WinINet takes a connection that closes before a status line for an answer without one
  // (status 0 under Wine): nothing answered, whatever bytes came.
  const bool answered = HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                       &status, &statusSize, nullptr) != FALSE &&
                        status >= 100;
  transfer.SetStatus(answered ? static_cast<int>(status) : 0);
  const FetchError whole = answered ? FetchError::kNone : FetchError::kTransfer;
  DWORD contentLength = 0;
  DWORD lengthSize = sizeof contentLength;
  DWORD readSize = 10240;
  if (HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &contentLength,
                     &lengthSize, nullptr) &&
      contentLength > 0) {
    readSize = std::min<DWORD>(contentLength, 102400 - 1) + 1;
  }
  std::vector<char> piece(readSize);
  for (;;) {
    // A synchronous read waits until its buffer is full; asked for what has arrived, it
    // returns with that, so the bytes come in as they arrive and a transfer that ends early
    // still gives them.
    request = transfer.Get(Transfer::kRequest);
    DWORD available = 0;
    if (request == nullptr || !InternetQueryDataAvailable(request, &available, 0, 0)) {
      return failed();
    }
    if (available == 0) {
      return transfer.Finish(whole);
    }
    DWORD read = 0;
    request = transfer.Get(Transfer::kRequest);
    if (request == nullptr ||
        !InternetReadFile(request, piece.data(), std::min(available, readSize), &read)) {
      return failed();
    }
    if (read == 0) {
      return transfer.Finish(whole);
    }
    switch (transfer.Keep(piece.data(), read, limits.maxBodyBytes)) {
      case Transfer::Kept::kMore:
        break;
      case Transfer::Kept::kFull:
        return transfer.Finish(whole);  // the size cap: the bytes so far are the answer
      case Transfer::Kept::kRefused:
        return transfer.Finish(FetchError::kTransfer);
    }
  }
}

}  // namespace

std::optional<WinInetTarget> WinInetTargetOf(const ByteText& address) {
  const std::string_view raw = address.View();
  const bool https = StartsWithIgnoringCase(raw, "https://");
  if (!https && !StartsWithIgnoringCase(raw, "http://")) {
    return std::nullopt;  // empty, or a scheme this fetch does not speak
  }
  if (!AddressPartsWithinLimits(address)) {
    return std::nullopt;
  }

  // Percent-encoded first, the address is plain ASCII: the A functions then pass it on
  // whatever the system's ANSI code page, and WinINet sends the request line as it stands.
  const ByteText encoded = EncodeRequestTarget(address);
  DWORD canonicalSize = static_cast<DWORD>(encoded.Size() * 2 + 64);
  std::string canonical(canonicalSize, '\0');
  if (!InternetCanonicalizeUrlA(encoded.CStr(), canonical.data(), &canonicalSize,
                                ICU_BROWSER_MODE | ICU_NO_ENCODE)) {
    return std::nullopt;
  }
  canonical.resize(canonicalSize);

  std::array<char, kMaxHostBytes + 1> host{};
  std::array<char, kMaxUserBytes + 1> user{};
  std::array<char, kMaxPasswordBytes + 1> password{};
  // Room for the object after escaping, which may triple its raw bytes.
  std::vector<char> objectBytes(kMaxObjectBytes * 3 + 1);
  URL_COMPONENTSA parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host.data();
  parts.dwHostNameLength = static_cast<DWORD>(host.size());
  parts.lpszUserName = user.data();
  parts.dwUserNameLength = static_cast<DWORD>(user.size());
  parts.lpszPassword = password.data();
  parts.dwPasswordLength = static_cast<DWORD>(password.size());
  parts.lpszUrlPath = objectBytes.data();
  parts.dwUrlPathLength = static_cast<DWORD>(objectBytes.size());
  if (!InternetCrackUrlA(canonical.c_str(), static_cast<DWORD>(canonical.size()), 0, &parts) ||
      host[0] == '\0') {
    return std::nullopt;
  }

  WinInetTarget target;
  target.host = host.data();
  target.port = parts.nPort;
  target.user = user.data();
  target.password = password.data();
  const ByteText object = CutFragment(ByteText(std::string_view(objectBytes.data())));
  target.object = object.Empty() ? "/" : std::string(object.View());
  target.https = https;
  return target;
}

FetchResult NativePageFetcher::Fetch(const ByteText& address, std::stop_token stop) {
  FetchResult result;
  result.error = FetchError::kBadAddress;
  std::optional<WinInetTarget> prepared = WinInetTargetOf(address);
  if (!prepared) {
    return result;
  }
  Target target = std::move(*prepared);

  result.error = FetchError::kTransfer;
  if (stop.stop_requested()) {
    result.error = FetchError::kCancelled;
    return result;
  }
  if (!root_) {
    root_ = std::shared_ptr<void>(
        InternetOpenA(kFetchUserAgent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0),
        [](void* root) {
          if (root != nullptr) {
            InternetCloseHandle(root);
          }
        });
    if (root_.get() == nullptr) {
      root_.reset();
      return result;
    }
    // WinINet's own time-outs are long or endless. They bound each step; the fetch bounds the
    // whole.
    SetTimeout(root_.get(), INTERNET_OPTION_CONNECT_TIMEOUT, Millis(limits_.connectTimeout));
    SetTimeout(root_.get(), INTERNET_OPTION_SEND_TIMEOUT, Millis(StepBound(limits_)));
    SetTimeout(root_.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, Millis(StepBound(limits_)));
    INTERNET_PROXY_INFO proxy{INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr};
    InternetSetOptionA(root_.get(), INTERNET_OPTION_PROXY, &proxy, sizeof proxy);
  }

  const auto deadline = Clock::now() + limits_.transferTimeout;
  try {
    auto transfer = std::make_shared<Transfer>();
    std::thread worker([transfer, target = std::move(target), root = root_, limits = limits_] {
      RunTransfer(*transfer, target, root.get(), limits);
    });
    bool done = false;
    result = transfer->Await(deadline, stop, done);
    if (done) {
      worker.join();
    } else {
      worker.detach();  // it owns what it touches and ends when WinINet lets it
    }
  } catch (const std::exception&) {
    result.error = FetchError::kTransfer;  // no thread for the transfer, or no memory
  }
  return result;
}

}  // namespace tolvane::win32
