#include "fetch_curl.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/request_target.h"

namespace tolvane::gtk {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// One part of a parsed address; absent parts read as empty.
std::string UrlPart(CURLU* url, CURLUPart what) {
  char* raw = nullptr;
  if (curl_url_get(url, what, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return {};
  }
  const CurlString owned(raw);
  return std::string(owned.get());
}

struct Sink {
  ByteBuffer body;
  std::size_t maxBytes = 0;
  bool full = false;  // the body reached maxBytes and the rest was not read
};

// The fetch's error for libcurl's outcome. A body cut at the size limit is a whole answer as
// far as the program is concerned.
FetchError ErrorOf(CURLcode code, bool full) {
  switch (code) {
    case CURLE_OK:
      return FetchError::kNone;
    case CURLE_WRITE_ERROR:
      return full ? FetchError::kNone : FetchError::kTransfer;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return FetchError::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return FetchError::kTimeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return FetchError::kBadAddress;
    default:
      return FetchError::kTransfer;
  }
}

// libcurl's write callback. Returning less than it was given ends the transfer; the body keeps
// what fitted under the limit.
extern "C" std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  const std::size_t room = sink->maxBytes - sink->body.Size();
  try {
    if (bytes > room) {
      sink->body.Append(data, room);
      sink->full = true;
      return 0;
    }
    sink->body.Append(data, bytes);
  } catch (...) {
    return 0;  // out of memory: end the transfer with what arrived so far
  }
  return bytes;
}

}  // namespace

NativePageFetcher::NativePageFetcher(FetchLimits limits) : limits_(limits) {}

NativePageFetcher::~NativePageFetcher() {
  if (globalInit_) {
    curl_global_cleanup();
  }
}

FetchResult NativePageFetcher::Fetch(const ByteText& address, std::stop_token stop) {
  FetchResult result;
  result.error = FetchError::kBadAddress;
  if (address.Empty()) {
    return result;
  }
  // Initialised at the first fetch, not at start-up: setting up TLS costs start-up time that a
  // window which may never fetch should not pay. The first fetch runs before any other thread
  // of the program uses libcurl.
  if (!globalInit_) {
    globalInit_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!globalInit_) {
      result.error = FetchError::kTransfer;
      return result;
    }
  }
  if (!AddressPartsWithinLimits(address)) {
    return result;
  }

  const ByteText target = EncodeRequestTarget(CutFragment(address));
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, target.CStr(), 0) != CURLUE_OK) {
    return result;
  }
  const std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return result;
  }
  const std::string host = UrlPart(url.get(), CURLUPART_HOST);
  if (host.empty() || host.size() > kMaxHostBytes) {
    return result;
  }

  result.error = FetchError::kTransfer;
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  curl_slist* headers = nullptr;
  for (const char* header : {"Accept: */*", "Pragma: no-cache", "Cache-Control: no-cache"}) {
    curl_slist* grown = curl_slist_append(headers, header);
    if (grown == nullptr) {
      curl_slist_free_all(headers);
      return result;
    }
    headers = grown;
  }
  const std::unique_ptr<curl_slist, SlistDeleter> headerList(headers);
  if (!easy || !multi) {
    return result;
  }

  Sink sink;
  sink.maxBytes = limits_.maxBodyBytes;
  CURL* h = easy.get();
  bool ok = curl_easy_setopt(h, CURLOPT_CURLU, url.get()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits_.maxRedirects) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_USERAGENT, kFetchUserAgent) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                              static_cast<long>(limits_.connectTimeout.count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                              static_cast<long>(limits_.transferTimeout.count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  if (!ok || curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return result;
  }

  // The transfer runs on the multi interface so that a stop request wakes its poll at once:
  // an easy transfer would notice it only at its next progress call, up to a second later.
  std::atomic<bool> stopped{false};
  const std::stop_callback wake(stop, [&] {
    stopped.store(true);
    curl_multi_wakeup(multi.get());
  });
  CURLcode outcome = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      outcome = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    if (CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
        message != nullptr && message->msg == CURLMSG_DONE) {
      outcome = message->data.result;
      break;
    }
    if (stopped.load()) {
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
      outcome = CURLE_FAILED_INIT;
      break;
    }
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi.get(), h);

  result.status = static_cast<int>(status);
  result.body = std::move(sink.body);
  result.error = stopped.load() ? FetchError::kCancelled : ErrorOf(outcome, sink.full);
  return result;
}

}  // namespace tolvane::gtk
