#include "fetch_curl.h"

#include <curl/curl.h>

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
};

// libcurl's write callback. Returning less than it was given ends the transfer; the body keeps
// what fitted under the limit.
extern "C" std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  const std::size_t room = sink->maxBytes - sink->body.Size();
  try {
    if (bytes > room) {
      sink->body.Append(data, room);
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

ByteBuffer NativePageFetcher::FetchPage(const ByteText& address) {
  if (address.Empty()) {
    return {};
  }
  // Initialised at the first fetch, not at start-up: setting up TLS costs start-up time that a
  // window which may never fetch should not pay.
  if (!globalInit_) {
    globalInit_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!globalInit_) {
      return {};
    }
  }
  if (!AddressPartsWithinLimits(address)) {
    return {};
  }

  const ByteText target = EncodeRequestTarget(CutFragment(address));
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, target.CStr(), 0) != CURLUE_OK) {
    return {};
  }
  const std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return {};
  }
  const std::string host = UrlPart(url.get(), CURLUPART_HOST);
  if (host.empty() || host.size() > kMaxHostBytes) {
    return {};
  }

  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  curl_slist* headers = nullptr;
  for (const char* header : {"Accept: */*", "Pragma: no-cache", "Cache-Control: no-cache"}) {
    curl_slist* grown = curl_slist_append(headers, header);
    if (grown == nullptr) {
      curl_slist_free_all(headers);
      return {};
    }
    headers = grown;
  }
  const std::unique_ptr<curl_slist, SlistDeleter> headerList(headers);
  if (!easy) {
    return {};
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
  if (!ok) {
    return {};
  }
  // The outcome is not looked at: a transfer that broke off, timed out or hit the size limit
  // gives what arrived, and a failure before the body leaves it empty.
  curl_easy_perform(h);
  return std::move(sink.body);
}

}  // namespace tolvane::gtk
