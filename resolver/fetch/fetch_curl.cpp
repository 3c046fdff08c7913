// The fetch's transport over libcurl: curl resolves names, and its open-socket hook judges
// every address it is about to connect to, so the address judged is the address connected to.
#include <curl/curl.h>

#include <socket_headers.h>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "fetch/fetch_transport.h"

namespace tolvane::resolver {
namespace fetch_detail {
namespace {

constexpr char kUserAgent[] = "Mozilla/5.0 (compatible; tolvane-resolver/0.1)";

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append returns the list's head, usually the pointer already held, so release() must
// come before reset(): otherwise reset would free the list it had just stored. On null the old
// list stays owned and unchanged.
void Append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown != nullptr) {
    static_cast<void>(list.release());
    list.reset(grown);
  }
}

// What the callbacks of one hop share; they never throw (curl is C).
struct Hop {
  CURL* easy = nullptr;
  const AddressPolicy* policy = nullptr;
  BodySink* sink = nullptr;
  // Set by OpenSocket and read by Get after the transfer, since curl itself reports a refused
  // address as a plain connection failure.
  bool refused = false;
};

// Runs for each new socket, so a host with several addresses may have one refused and still be
// reached through another.
curl_socket_t OpenSocket(void* data, curlsocktype purpose, curl_sockaddr* address) noexcept {
  auto* hop = static_cast<Hop*>(data);
  if (purpose != CURLSOCKTYPE_IPCXN) {
    return CURL_SOCKET_BAD;
  }
  if (!hop->policy->AllowsConnection(&address->addr, address->addrlen)) {
    hop->refused = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

// Any return other than the byte count makes curl abort with a write error. A stop the sink wanted
// ends the same way, so Perform asks the sink which it was.
size_t Write(char* data, size_t size, size_t count, void* user) noexcept {
  auto* hop = static_cast<Hop*>(user);
  const size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
  const char* type = nullptr;
  curl_easy_getinfo(hop->easy, CURLINFO_CONTENT_TYPE, &type);
  try {
    return hop->sink->Take(std::string_view(data, bytes), status, type != nullptr ? type : "")
               ? bytes
               : 0;
  } catch (...) {
    return 0;  // no memory for the body: the transfer ends as a broken one
  }
}

// Each value of the last response's `name` header (each redirect hop is a request of its own),
// in order, at most kMostHeaderValues of them.
std::vector<std::string> HeaderValues(CURL* easy, const char* name) {
  std::vector<std::string> values;
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
    return values;
  }
  // Read before the loop, whose calls may overwrite the struct that header points to; for the same
  // reason each value is copied at once.
  const std::size_t amount = std::min<std::size_t>(header->amount, kMostHeaderValues);
  for (std::size_t i = 0; i < amount; ++i) {
    if (curl_easy_header(easy, name, i, CURLH_HEADER, -1, &header) != CURLHE_OK) {
      break;
    }
    values.emplace_back(header->value);
  }
  return values;
}

HopHead HeadOf(CURL* easy) {
  HopHead head;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
  const char* location = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  head.location = location != nullptr ? location : "";
  const char* type = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
  head.contentType = type != nullptr ? type : "";
  head.cacheControl = HeaderValues(easy, "Cache-Control");
  head.setCookie = HeaderValues(easy, "Set-Cookie");
  curl_header* range = nullptr;
  if (curl_easy_header(easy, "Content-Range", 0, CURLH_HEADER, -1, &range) == CURLHE_OK) {
    head.contentRange = range->value;
  }
  curl_off_t length = -1;
  // Without a Content-Length curl reports -1, and the field stays unset rather than becoming a
  // huge unsigned number.
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    head.contentLength = static_cast<std::uint64_t>(length);
  }
  return head;
}

class CurlTransport final : public Transport {
 public:
  CurlTransport(const FetchOptions& options, const AddressPolicy& policy)
      : policy_(policy), easy_(curl_easy_init()) {
    if (!easy_) {
      throw std::runtime_error("curl_easy_init failed");
    }
    for (const std::string& entry : options.resolveEntries) {
      Append(resolve_, entry);
    }
  }

  // Runs one hop on the handle that all hops of a Perform share, so each option is set anew. curl
  // keeps bare pointers to `hop` and `headers`, which die with this call: nothing may perform on
  // the handle before the next Get replaces them.
  HopResult Get(const HopRequest& request, BodySink& sink) override {
    Hop hop;
    hop.easy = easy_.get();
    hop.policy = &policy_;
    hop.sink = &sink;
    Slist headers;
    for (const std::string& line : request.headers) {
      Append(headers, line);
    }
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_URL, request.target.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Perform follows redirects itself, to judge each new host name and decide again whether the
    // cookie goes along.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Null, for a check, turns decoding off, so the bytes kept can be compared with the length the
    // server states.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, request.decode ? "" : nullptr);
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    // No proxy from the environment: the guard must see the address of the page's own host.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // Zero would mean no limit to curl. Perform rules it out: 0.4 ms left truncates to 0 and ends
    // there as a timeout.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_.get());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);

    const CURLcode code = curl_easy_perform(e);
    HopResult result;
    // Read after failures too: when the sink cuts a transfer short, curl reports an error, yet
    // Perform still needs the status and headers.
    result.head = HeadOf(e);
    // Success is tested before `refused`, because another address may have worked after one was
    // refused. `refused` comes before the curl codes, which would show only a failed connection.
    if (code == CURLE_OK) {
      result.outcome = HopOutcome::kDone;
    } else if (hop.refused) {
      result.outcome = HopOutcome::kRefused;
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      result.outcome = HopOutcome::kTimeout;
    } else if (code == CURLE_FILESIZE_EXCEEDED) {
      result.outcome = HopOutcome::kTooLarge;
    } else if (code == CURLE_COULDNT_RESOLVE_HOST) {
      result.outcome = HopOutcome::kNameUnknown;
    } else {
      result.outcome = HopOutcome::kNetwork;
      result.message = curl_easy_strerror(code);
    }
    return result;
  }

 private:
  const AddressPolicy& policy_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  // curl does not copy this list, so it has to live as long as transfers use it.
  Slist resolve_;
};

}  // namespace

std::unique_ptr<Transport> MakeTransport(const FetchOptions& options, const AddressPolicy& policy) {
  return std::make_unique<CurlTransport>(options, policy);
}

}  // namespace fetch_detail

FetchGlobal::FetchGlobal() {
  if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    throw std::runtime_error(std::string("libcurl could not be set up: ") +
                             curl_easy_strerror(code));
  }
}
// Runs only after a successful set-up, as a constructor that throws leaves no object to destroy.
FetchGlobal::~FetchGlobal() {
  curl_global_cleanup();
}

}  // namespace tolvane::resolver
