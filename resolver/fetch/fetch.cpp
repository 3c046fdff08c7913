#include "fetch/fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "address/service_loop.h"
#include "fetch/page_source.h"
#include "media/media_check.h"
#include "media/stream_manifest.h"

namespace tolvane::resolver {
namespace {

constexpr char kUserAgent[] = "Mozilla/5.0 (compatible; tolvane-resolver/0.1)";

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks of one transfer share; they never throw (curl is C).
struct Transfer {
  CURL* easy = nullptr;
  const FetchOptions* options = nullptr;
  const AddressPolicy* policy = nullptr;
  const Url* address = nullptr;
  bool refused = false;
  bool tooLarge = false;
  bool stoppedForMedia = false;
  bool stoppedForStatus = false;
  bool judged = false;
  std::size_t checkCap = 0;  ///< a media check: keep this many bytes, then stop
  std::optional<MediaKind> media;
  std::string body;
};

curl_socket_t OpenSocket(void* data, curlsocktype purpose, curl_sockaddr* address) noexcept {
  auto* transfer = static_cast<Transfer*>(data);
  if (purpose != CURLSOCKTYPE_IPCXN) {
    return CURL_SOCKET_BAD;
  }
  if (!transfer->policy->AllowsConnection(&address->addr, address->addrlen)) {
    transfer->refused = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

size_t Write(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!transfer->judged) {
    transfer->judged = true;
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
      transfer->stoppedForStatus = true;  // the body of an error page is of no use
      return 0;
    }
    if (status >= 200 && status < 300 && transfer->checkCap == 0) {
      const char* type = nullptr;
      curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_TYPE, &type);
      transfer->media = MediaKindOfResponse(type != nullptr ? type : "",
                                            std::string_view(data, bytes), *transfer->address);
      if (transfer->media) {
        // The answer is the address: a video is not downloaded to find that out.
        transfer->stoppedForMedia = true;
        return 0;
      }
    }
  }
  if (transfer->checkCap != 0) {
    // The check reads the start only, whether or not the server honoured the range.
    const std::size_t room = transfer->checkCap - transfer->body.size();
    transfer->body.append(data, std::min(room, bytes));
    if (transfer->body.size() >= transfer->checkCap) {
      transfer->stoppedForMedia = true;
      return 0;
    }
    return bytes;
  }
  if (transfer->body.size() + bytes > transfer->options->maxBytes) {
    transfer->tooLarge = true;
    return 0;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

long MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<long>(left.count());
}

// Calls `visit` with each value of the last response's `name` header (each redirect hop is a
// request of its own), in order, at most 64 of them, until it returns false.
template <typename Visit>
void EachHeader(CURL* easy, const char* name, Visit visit) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
    return;
  }
  const std::size_t amount = std::min<std::size_t>(header->amount, 64);
  for (std::size_t i = 0; i < amount; ++i) {
    if (curl_easy_header(easy, name, i, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        !visit(std::string_view(header->value))) {
      return;
    }
  }
}

// Every Cache-Control of the last response, joined: the service keeps no answer of a page that
// forbids caches to keep it.
std::string CacheControlOf(CURL* easy) {
  std::string joined;
  EachHeader(easy, "Cache-Control", [&](std::string_view value) {
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += value;
    return true;
  });
  return joined;
}

FetchResult Failure(FetchError error, std::string message) {
  FetchResult result;
  result.error = error;
  result.message = std::move(message);
  return result;
}

}  // namespace

CurlGlobal::CurlGlobal() {
  if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    throw std::runtime_error(std::string("libcurl could not be set up: ") +
                             curl_easy_strerror(code));
  }
}
CurlGlobal::~CurlGlobal() {
  curl_global_cleanup();
}

namespace {

// The bytes a check asks for and keeps: a file's start, or a manifest whole up to its bound.
std::size_t CheckBytes(const MediaCheckRequest& check) {
  return check.kind == MediaKind::kFile ? kMediaCheckBytes : kMaxManifestBytes;
}
std::size_t CheckCap(const MediaCheckRequest& check) {
  return check.kind == MediaKind::kFile ? kMediaCheckCap : kMaxManifestBytes;
}

// The request headers of one hop. The page's cookies go to the host that set them only: a
// redirect elsewhere is asked without them.
std::unique_ptr<curl_slist, SlistDeleter> RequestHeaders(const MediaCheckRequest* check,
                                                         bool withCookie) {
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(
      nullptr, check != nullptr
                   ? "Accept: */*"
                   : "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"));
  std::vector<std::string> lines;
  // Marks the request as passed on by this service, so that another resolver (or this one,
  // through a name it does not know as its own) refuses it instead of asking again.
  lines.emplace_back(kCdnLoopHeader);
  lines.emplace_back(kViaHeader);
  if (check != nullptr) {
    lines.push_back("Range: bytes=0-" + std::to_string(CheckBytes(*check) - 1));
    // Media hosts that refuse hot-linking look at the Referer: the page's is the player's.
    if (check->referer) {
      lines.push_back("Referer: " + check->referer->WithoutFragment());
    }
    if (withCookie && !check->cookie.empty()) {
      lines.push_back("Cookie: " + check->cookie);
    }
  }
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      static_cast<void>(headers.release());
      headers.reset(grown);
    }
  }
  return headers;
}

// The whole file's length: a 206's Content-Range total ("bytes 0-2047/TOTAL"), else a 200's
// Content-Length.
std::optional<std::uint64_t> WholeLength(CURL* easy, long status) {
  if (status == 206) {
    curl_header* header = nullptr;
    if (curl_easy_header(easy, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
      return std::nullopt;
    }
    const std::string_view value(header->value);
    const std::size_t slash = value.rfind('/');
    std::uint64_t total = 0;
    if (slash == std::string_view::npos ||
        std::from_chars(value.data() + slash + 1, value.data() + value.size(), total).ptr !=
            value.data() + value.size()) {
      return std::nullopt;  // "*": the server does not know
    }
    return total;
  }
  curl_off_t length = -1;
  if (status == 200 &&
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    return static_cast<std::uint64_t>(length);
  }
  return std::nullopt;
}

bool CookieNameByte(char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// The final response's Set-Cookie pairs, without their attributes, in the Cookie header's form.
// A pair that is not a plain name=value (RFC 6265's grammar, loosely) is left out.
std::string CookiesOf(CURL* easy) {
  std::string joined;
  std::size_t kept = 0;
  EachHeader(easy, "Set-Cookie", [&](std::string_view pair) {
    pair = pair.substr(0, pair.find(';'));
    pair.remove_prefix(std::min(pair.size(), pair.find_first_not_of(" \t")));
    pair = pair.substr(0, pair.find_last_not_of(" \t") + 1);
    const std::size_t equals = pair.find('=');
    if (equals == 0 || equals == std::string_view::npos ||
        !std::all_of(pair.begin(), pair.begin() + static_cast<std::ptrdiff_t>(equals),
                     CookieNameByte) ||
        !std::all_of(pair.begin() + static_cast<std::ptrdiff_t>(equals) + 1, pair.end(),
                     [](char c) { return c >= 0x21 && c < 0x7f && c != ';' && c != ','; })) {
      return true;
    }
    const std::size_t grown = joined.size() + (joined.empty() ? 0 : 2) + pair.size();
    if (grown > kMostCookieBytes) {
      return false;
    }
    if (!joined.empty()) {
      joined += "; ";
    }
    joined += pair;
    return ++kept < kMostPageCookies;
  });
  return joined;
}

// What a check learns beside the result of the transfer.
struct CheckExtras {
  std::optional<std::uint64_t> length;
  bool complete = false;
};

// The page fetch, or with `check` a media check: the same guard and hops, other headers.
FetchResult Perform(const Url& address, const FetchOptions& options, const AddressPolicy& policy,
                    std::chrono::steady_clock::time_point deadline,
                    const MediaCheckRequest* check = nullptr, CheckExtras* extras = nullptr) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    return Failure(FetchError::kNetwork, "the fetch could not be set up");
  }
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  for (const std::string& entry : options.resolveEntries) {
    curl_slist* grown = curl_slist_append(resolve.get(), entry.c_str());
    if (grown != nullptr) {
      static_cast<void>(resolve.release());
      resolve.reset(grown);
    }
  }

  Url current = address;
  for (int hop = 0;; ++hop) {
    const long left = MillisecondsLeft(deadline);
    if (left <= 0) {
      return Failure(FetchError::kTimeout, "the page did not answer in time");
    }
    // Names that stand for loopback or for this service itself are refused before any look-up,
    // on the first hop and on every redirect.
    if (!policy.AllowsHost(current.host)) {
      return Failure(FetchError::kRefused,
                     "the page's host names this service, loopback or a private network address");
    }
    Transfer transfer;
    transfer.easy = easy.get();
    transfer.options = &options;
    transfer.policy = &policy;
    transfer.address = &current;
    transfer.checkCap = check != nullptr ? CheckCap(*check) : 0;
    const auto headers = RequestHeaders(check, current.host == address.host);
    const std::string target = current.WithoutFragment();
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, target.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A check's bytes are the file's own: no content decoding asked for.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, check != nullptr ? nullptr : "");
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    // No proxy from the environment: the guard must see the address of the page's own host.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, left);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min(left, static_cast<long>(options.connectTimeout.count())));
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);

    const CURLcode code = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK && !transfer.stoppedForMedia && !transfer.stoppedForStatus) {
      if (transfer.refused) {
        return Failure(FetchError::kRefused,
                       "the page's host is on a private or reserved network address, or is this "
                       "service");
      }
      if (code == CURLE_OPERATION_TIMEDOUT) {
        return Failure(FetchError::kTimeout, "the page did not answer in time");
      }
      if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        return Failure(FetchError::kTooLarge,
                       "the page is larger than " + std::to_string(options.maxBytes) + " bytes");
      }
      if (code == CURLE_COULDNT_RESOLVE_HOST) {
        return Failure(FetchError::kNetwork, "the page's host name could not be found");
      }
      return Failure(FetchError::kNetwork, curl_easy_strerror(code));
    }
    if (status >= 400 || transfer.stoppedForStatus) {
      FetchResult result = Failure(FetchError::kHttpStatus,
                                   "the page answered with status " + std::to_string(status));
      result.status = status;
      return result;
    }
    if (status >= 300 && status < 400) {
      const char* location = nullptr;
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) {
        return Failure(FetchError::kHttpStatus,
                       "the page answered with status " + std::to_string(status));
      }
      if (hop + 1 > options.maxRedirects) {
        return Failure(FetchError::kRedirects, "the page redirected more than " +
                                                   std::to_string(options.maxRedirects) + " times");
      }
      auto next = ResolveUrl(current, location);
      if (!next) {
        return Failure(FetchError::kRedirects,
                       "the page redirected to an address that is "
                       "not an http or https address");
      }
      // A Location without a fragment keeps the one the address had.
      if (next->fragment.empty() && !current.fragment.empty()) {
        next = ParseUrl(next->href + "#" + current.fragment).value_or(*next);
      }
      current = std::move(*next);
      continue;
    }
    FetchResult result;
    result.status = status;
    result.address = current;
    const char* type = nullptr;
    curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type);
    result.contentType = type != nullptr ? type : "";
    result.cacheControl = CacheControlOf(e);
    if (check == nullptr) {
      result.cookies = CookiesOf(e);
    }
    if (extras != nullptr) {
      extras->length = WholeLength(e, status);
      extras->complete =
          extras->length ? *extras->length == transfer.body.size() : !transfer.stoppedForMedia;
    }
    result.media =
        transfer.judged ? transfer.media : MediaKindOfResponse(result.contentType, {}, current);
    result.body = std::move(transfer.body);
    return result;
  }
}

}  // namespace

FetchResult Fetch(const Url& address, const FetchOptions& options, const AddressPolicy& policy,
                  std::chrono::steady_clock::time_point deadline) {
  return Perform(address, options, policy, deadline);
}

MediaCheck CheckMedia(const Url& address, const MediaCheckRequest& request,
                      const FetchOptions& options, const AddressPolicy& policy,
                      std::chrono::steady_clock::time_point deadline) {
  CheckExtras extras;
  FetchResult fetched = Perform(address, options, policy, deadline, &request, &extras);
  MediaCheck check;
  check.status = fetched.status;
  if (fetched.error != FetchError::kNone) {
    check.error = fetched.error;
    check.message = std::move(fetched.message);
    return check;
  }
  check.media = ShowsMedia(fetched.status, fetched.contentType, fetched.body);
  check.contentType = std::move(fetched.contentType);
  check.length = extras.length;
  check.complete = extras.complete;
  check.head = std::move(fetched.body);
  return check;
}

namespace {

class CurlPageSource final : public PageSource {
 public:
  CurlPageSource(FetchOptions options, const AddressPolicy& policy)
      : options_(std::move(options)), policy_(policy) {}
  FetchResult Fetch(const Url& address, std::chrono::steady_clock::time_point deadline) override {
    try {
      return resolver::Fetch(address, options_, policy_, deadline);
    } catch (const std::bad_alloc&) {
      return Failure(FetchError::kResources, "there was no memory for the page");
    } catch (const std::exception&) {
      return Failure(FetchError::kNetwork, "the fetch failed");
    }
  }
  MediaCheck CheckMedia(const Url& candidate, const MediaCheckRequest& request,
                        std::chrono::steady_clock::time_point deadline) override {
    try {
      return resolver::CheckMedia(candidate, request, options_, policy_, deadline);
    } catch (const std::exception&) {
      MediaCheck failed;
      failed.error = FetchError::kResources;
      failed.message = "the check failed";
      return failed;
    }
  }
  [[nodiscard]] const FetchOptions& Options() const override { return options_; }

 private:
  const FetchOptions options_;
  const AddressPolicy& policy_;
};

}  // namespace

std::unique_ptr<PageSource> MakeCurlPageSource(FetchOptions options, const AddressPolicy& policy) {
  return std::make_unique<CurlPageSource>(std::move(options), policy);
}

}  // namespace tolvane::resolver
