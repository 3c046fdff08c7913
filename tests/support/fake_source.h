// In-process tools for the service's and the server's tests: a page source behind the
// PageSource seam whose fetches can be held at a gate and counted, and a raw HTTP client that
// can connect from any loopback source address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fetch/page_source.h"
#include "http_answer.h"

namespace tolvane::resolver::testing {

/// Pages by address without fragment: each a body (HTML) or a fetch error. Fetches may be held
/// at a gate until Open(), or until their deadline, as a slow origin would be.
class FakeSource final : public PageSource {
 public:
  struct Page {
    std::string body;
    FetchError error = FetchError::kNone;
    bool throwsBadAlloc = false;
    std::string cacheControl = {};  ///< the page's Cache-Control header
    std::string cookies = {};       ///< the cookies it sets, as a Cookie header sends them
  };

  explicit FakeSource(FetchOptions options = {}) : options_(std::move(options)) {}

  void Serve(const std::string& address, Page page) {
    std::lock_guard lock(mutex_);
    pages_[address] = std::move(page);
  }
  /// A page whose one video names `media`.
  void ServeVideo(const std::string& address, const std::string& media) {
    Serve(address, Page{"<video src=\"" + media + "\"></video>"});
  }

  /// How a media check of `address` answers; without one, a check shows media.
  void ServeCheck(const std::string& address, MediaCheck check) {
    std::lock_guard lock(mutex_);
    checks_[address] = std::move(check);
  }
  /// A media check of `address` that answers 404, as a gone file does.
  void FailCheck(const std::string& address) {
    MediaCheck gone;
    gone.error = FetchError::kHttpStatus;
    gone.status = 404;
    gone.message = "the page answered with status 404";
    ServeCheck(address, gone);
  }
  std::size_t Checks(const std::string& address) const {
    std::lock_guard lock(mutex_);
    const auto found = checkCounts_.find(address);
    return found == checkCounts_.end() ? 0 : found->second;
  }
  /// The Referer and Cookie of the last media check of `address`.
  std::string CheckReferer(const std::string& address) const {
    std::lock_guard lock(mutex_);
    const auto found = referers_.find(address);
    return found == referers_.end() ? std::string() : found->second;
  }
  std::string CheckCookie(const std::string& address) const {
    std::lock_guard lock(mutex_);
    const auto found = cookies_.find(address);
    return found == cookies_.end() ? std::string() : found->second;
  }
  /// Checks of `address` answer 403 unless they carry a Referer (and, with `cookie`, that
  /// Cookie), as a host that refuses hot-linking does; then as ServeCheck said, or media.
  void GuardCheck(const std::string& address, std::string cookie = {}) {
    std::lock_guard lock(mutex_);
    guarded_[address] = std::move(cookie);
  }

  MediaCheck CheckMedia(const Url& candidate, const MediaCheckRequest& request,
                        std::chrono::steady_clock::time_point /*deadline*/) override {
    const std::string key = candidate.WithoutFragment();
    std::lock_guard lock(mutex_);
    ++checkCounts_[key];
    referers_[key] = request.referer ? request.referer->WithoutFragment() : std::string();
    cookies_[key] = request.cookie;
    if (const auto guard = guarded_.find(key); guard != guarded_.end()) {
      if (!request.referer || request.cookie != guard->second) {
        MediaCheck refused;
        refused.error = FetchError::kHttpStatus;
        refused.status = 403;
        return refused;
      }
    }
    if (const auto found = checks_.find(key); found != checks_.end()) {
      return found->second;
    }
    MediaCheck media;
    media.media = true;
    media.status = 206;
    return media;
  }

  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

  /// Waits (at most 20 s) until `count` fetches are under way at once; false if they never are.
  bool WaitForRunning(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return running_ >= count; });
  }

  std::size_t Running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  std::size_t MostAtOnce() const {
    std::lock_guard lock(mutex_);
    return most_;
  }
  std::size_t Fetches(const std::string& address) const {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(address);
    return found == counts_.end() ? 0 : found->second;
  }

  FetchResult Fetch(const Url& address, std::chrono::steady_clock::time_point deadline) override {
    const std::string key = address.WithoutFragment();
    Page page;
    {
      std::unique_lock lock(mutex_);
      ++counts_[key];
      ++running_;
      most_ = std::max(most_, running_);
      changed_.notify_all();
      const bool opened = changed_.wait_until(lock, deadline, [&] { return open_; });
      --running_;
      changed_.notify_all();
      if (!opened) {
        FetchResult late;
        late.error = FetchError::kTimeout;
        late.message = "the page did not answer in time";
        return late;
      }
      const auto found = pages_.find(key);
      if (found == pages_.end()) {
        FetchResult missing;
        missing.error = FetchError::kHttpStatus;
        missing.message = "the page answered with status 404";
        return missing;
      }
      page = found->second;
    }
    if (page.throwsBadAlloc) {
      throw std::bad_alloc();
    }
    FetchResult result;
    result.error = page.error;
    result.message = page.error == FetchError::kNone ? "" : "it failed as told";
    result.status = 200;
    result.address = address;
    result.contentType = "text/html; charset=utf-8";
    result.cacheControl = page.cacheControl;
    result.cookies = page.cookies;
    result.body = page.body;
    return result;
  }

  const FetchOptions& Options() const override { return options_; }

 private:
  const FetchOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Page> pages_;
  std::map<std::string, std::size_t> counts_;
  std::map<std::string, MediaCheck> checks_;
  std::map<std::string, std::size_t> checkCounts_;
  std::map<std::string, std::string> referers_;
  std::map<std::string, std::string> cookies_;
  std::map<std::string, std::string> guarded_;
  bool open_ = true;
  std::size_t running_ = 0;
  std::size_t most_ = 0;
};

/// A TCP connection to 127.0.0.1:`port` from the loopback address `from` (any 127.x.y.z).
class RawClient {
 public:
  RawClient(int port, const std::string& from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }

  bool Send(const std::string& bytes) { return SendAll(fd_, bytes); }

  using Answer = HttpAnswer;

  /// Reads `count` answers (by their Content-Length), waiting at most `patience` in all;
  /// fewer when the connection ends or the time is up.
  std::vector<Answer> Read(std::size_t count,
                           std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    std::vector<Answer> answers;
    const auto until = std::chrono::steady_clock::now() + patience;
    while (answers.size() < count) {
      if (auto answer = Take()) {
        answers.push_back(std::move(*answer));
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      raw_.append(buffer, static_cast<std::size_t>(n));
    }
    return answers;
  }

  /// True when the server closed the connection within `patience`.
  bool ClosedWithin(std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
      }
    }
    return true;
  }

 private:
  std::optional<Answer> Take() {
    const std::size_t headEnd = raw_.find("\r\n\r\n");
    Answer answer;
    if (!ReadHttpHead(raw_, headEnd, answer)) {
      return std::nullopt;
    }
    const std::size_t length = std::strtoul(answer.headers["content-length"].c_str(), nullptr, 10);
    if (raw_.size() < headEnd + 4 + length) {
      return std::nullopt;
    }
    answer.body = raw_.substr(headEnd + 4, length);
    raw_.erase(0, headEnd + 4 + length);
    return answer;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string raw_;
};

}  // namespace tolvane::resolver::testing
