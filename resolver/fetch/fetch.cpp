#include "fetch/fetch.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "address/service_loop.h"
#include "fetch/fetch_transport.h"
#include "fetch/page_source.h"
#include "media/media_check.h"
#include "media/stream_manifest.h"

namespace tolvane::resolver {
namespace fetch_detail {

bool BodySink::Take(std::string_view bytes, long status, std::string_view contentType) {
  if (!judged_) {
    judged_ = true;
    if (status >= 400) {
      stoppedForStatus_ = true;  // the body of an error page is of no use
      return false;
    }
    if (status >= 200 && status < 300 && checkCap_ == 0) {
      media_ = MediaKindOfResponse(contentType, bytes, address_);
      if (media_) {
        // The answer is the address: a video is not downloaded to find that out.
        stoppedForMedia_ = true;
        return false;
      }
    }
  }
  if (checkCap_ != 0) {
    // The check reads the start only, whether or not the server honoured the range.
    const std::size_t room = checkCap_ - body_.size();
    body_.append(bytes.data(), std::min(room, bytes.size()));
    if (body_.size() >= checkCap_) {
      stoppedForMedia_ = true;
      return false;
    }
    return true;
  }
  if (body_.size() + bytes.size() > maxBytes_) {
    tooLarge_ = true;
    return false;
  }
  body_.append(bytes.data(), bytes.size());
  return true;
}

std::optional<ResolveEntry> ParseResolveEntry(std::string_view entry) {
  const std::size_t first = entry.find(':');
  if (first == std::string_view::npos || first == 0) {
    return std::nullopt;
  }
  const std::size_t second = entry.find(':', first + 1);
  if (second == std::string_view::npos || second == first + 1 || second + 1 >= entry.size()) {
    return std::nullopt;
  }
  ResolveEntry parsed{std::string(entry.substr(0, first)),
                      std::string(entry.substr(first + 1, second - first - 1)),
                      std::string(entry.substr(second + 1))};
  if (!std::all_of(parsed.port.begin(), parsed.port.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (parsed.address.size() >= 2 && parsed.address.front() == '[' && parsed.address.back() == ']') {
    parsed.address = parsed.address.substr(1, parsed.address.size() - 2);
  }
  return parsed;
}

namespace {

std::string_view Trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    return {};
  }
  return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void Keep(std::vector<std::string>& values, std::string_view value) {
  if (values.size() < kMostHeaderValues) {
    values.emplace_back(value);
  }
}

}  // namespace

HopHead ParseRawHead(std::string_view raw) {
  HopHead head;
  while (!raw.empty()) {
    const std::size_t end = raw.find('\n');
    std::string_view line = raw.substr(0, end);
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
      // A status line: what came before belonged to an earlier response (a 100, a proxy's).
      head = HopHead{};
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        const std::string_view code = line.substr(space + 1, 3);
        long status = 0;
        if (code.size() == 3 &&
            std::from_chars(code.data(), code.data() + code.size(), status).ptr ==
                code.data() + code.size()) {
          head.status = status;
        }
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trimmed(line.substr(colon + 1));
    if (SameName(name, "Location")) {
      head.location = std::string(value);
    } else if (SameName(name, "Content-Type")) {
      head.contentType = std::string(value);
    } else if (SameName(name, "Content-Encoding")) {
      head.contentEncoding = std::string(value);
    } else if (SameName(name, "Cache-Control")) {
      Keep(head.cacheControl, value);
    } else if (SameName(name, "Set-Cookie")) {
      Keep(head.setCookie, value);
    } else if (SameName(name, "Content-Range")) {
      head.contentRange = std::string(value);
    } else if (SameName(name, "Content-Length")) {
      std::uint64_t length = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), length).ptr ==
              value.data() + value.size() &&
          !value.empty()) {
        head.contentLength = length;
      }
    }
  }
  return head;
}

}  // namespace fetch_detail

namespace {

using fetch_detail::BodySink;
using fetch_detail::HopHead;
using fetch_detail::HopOutcome;
using fetch_detail::HopRequest;
using fetch_detail::HopResult;

std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
}

// Every Cache-Control of the last response, joined: the service keeps no answer of a page that
// forbids caches to keep it.
std::string CacheControlOf(const HopHead& head) {
  std::string joined;
  for (const std::string& value : head.cacheControl) {
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += value;
  }
  return joined;
}

FetchResult Failure(FetchError error, std::string message) {
  FetchResult result;
  result.error = error;
  result.message = std::move(message);
  return result;
}

// The bytes a check asks for and keeps: a file's start, or a manifest whole up to its bound.
std::size_t CheckBytes(const MediaCheckRequest& check) {
  return check.kind == MediaKind::kFile ? kMediaCheckBytes : kMaxManifestBytes;
}
std::size_t CheckCap(const MediaCheckRequest& check) {
  return check.kind == MediaKind::kFile ? kMediaCheckCap : kMaxManifestBytes;
}

// The request headers of one hop. The page's cookies go to the host that set them only: a
// redirect elsewhere is asked without them.
std::vector<std::string> RequestHeaders(const MediaCheckRequest* check, bool withCookie) {
  std::vector<std::string> lines;
  lines.emplace_back(
      check != nullptr ? "Accept: */*"
                       : "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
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
  return lines;
}

// The whole file's length: a 206's Content-Range total ("bytes 0-2047/TOTAL"), else a 200's
// Content-Length.
std::optional<std::uint64_t> WholeLength(const HopHead& head) {
  if (head.status == 206) {
    if (!head.contentRange) {
      return std::nullopt;
    }
    const std::string_view value(*head.contentRange);
    const std::size_t slash = value.rfind('/');
    std::uint64_t total = 0;
    if (slash == std::string_view::npos ||
        std::from_chars(value.data() + slash + 1, value.data() + value.size(), total).ptr !=
            value.data() + value.size()) {
      return std::nullopt;  // "*": the server does not know
    }
    return total;
  }
  if (head.status == 200) {
    return head.contentLength;
  }
  return std::nullopt;
}

bool CookieNameByte(char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// The final response's Set-Cookie pairs, without their attributes, in the Cookie header's form.
// A pair that is not a plain name=value (RFC 6265's grammar, loosely) is left out.
std::string CookiesOf(const HopHead& head) {
  std::string joined;
  std::size_t kept = 0;
  for (std::string_view pair : head.setCookie) {
    pair = pair.substr(0, pair.find(';'));
    pair.remove_prefix(std::min(pair.size(), pair.find_first_not_of(" \t")));
    pair = pair.substr(0, pair.find_last_not_of(" \t") + 1);
    const std::size_t equals = pair.find('=');
    if (equals == 0 || equals == std::string_view::npos ||
        !std::all_of(pair.begin(), pair.begin() + static_cast<std::ptrdiff_t>(equals),
                     CookieNameByte) ||
        !std::all_of(pair.begin() + static_cast<std::ptrdiff_t>(equals) + 1, pair.end(),
                     [](char c) { return c >= 0x21 && c < 0x7f && c != ';' && c != ','; })) {
      continue;
    }
    const std::size_t grown = joined.size() + (joined.empty() ? 0 : 2) + pair.size();
    if (grown > kMostCookieBytes) {
      break;
    }
    if (!joined.empty()) {
      joined += "; ";
    }
    joined += pair;
    if (++kept >= kMostPageCookies) {
      break;
    }
  }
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
  std::unique_ptr<fetch_detail::Transport> transport;
  try {
    transport = fetch_detail::MakeTransport(options, policy);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    transport.reset();
  }
  if (!transport) {
    return Failure(FetchError::kNetwork, "the fetch could not be set up");
  }

  Url current = address;
  for (int hop = 0;; ++hop) {
    const auto left = TimeLeft(deadline);
    if (left.count() <= 0) {
      return Failure(FetchError::kTimeout, "the page did not answer in time");
    }
    // Names that stand for loopback or for this service itself are refused before any look-up,
    // on the first hop and on every redirect.
    if (!policy.AllowsHost(current.host)) {
      return Failure(FetchError::kRefused,
                     "the page's host names this service, loopback or a private network address");
    }
    BodySink sink(current, options.maxBytes, check != nullptr ? CheckCap(*check) : 0);
    HopRequest request;
    request.address = &current;
    request.target = current.WithoutFragment();
    request.headers = RequestHeaders(check, current.host == address.host);
    // A check's bytes are the file's own: no content decoding asked for.
    request.decode = check == nullptr;
    request.timeout = left;
    request.connectTimeout = std::min(left, options.connectTimeout);

    const HopResult got = transport->Get(request, sink);
    const HopHead& head = got.head;
    const long status = head.status;
    // A transport may end a hop the sink cut for its size as done: the cap still counts.
    if ((got.outcome != HopOutcome::kDone || sink.TooLarge()) && !sink.Stopped()) {
      if (got.outcome == HopOutcome::kRefused) {
        return Failure(
            FetchError::kRefused,
            got.refusedName
                ? "the page's host names this service, loopback or a private network address"
                : "the page's host is on a private or reserved network address, or is this "
                  "service");
      }
      if (got.outcome == HopOutcome::kTimeout) {
        return Failure(FetchError::kTimeout, "the page did not answer in time");
      }
      if (sink.TooLarge() || got.outcome == HopOutcome::kTooLarge) {
        return Failure(FetchError::kTooLarge,
                       "the page is larger than " + std::to_string(options.maxBytes) + " bytes");
      }
      if (got.outcome == HopOutcome::kNameUnknown) {
        return Failure(FetchError::kNetwork, "the page's host name could not be found");
      }
      return Failure(FetchError::kNetwork, got.message);
    }
    if (status >= 400 || sink.StoppedForStatus()) {
      FetchResult result = Failure(FetchError::kHttpStatus,
                                   "the page answered with status " + std::to_string(status));
      result.status = status;
      return result;
    }
    if (status >= 300 && status < 400) {
      if (head.location.empty()) {
        return Failure(FetchError::kHttpStatus,
                       "the page answered with status " + std::to_string(status));
      }
      if (hop + 1 > options.maxRedirects) {
        return Failure(FetchError::kRedirects, "the page redirected more than " +
                                                   std::to_string(options.maxRedirects) + " times");
      }
      auto next = ResolveUrl(current, head.location);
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
    result.contentType = head.contentType;
    result.cacheControl = CacheControlOf(head);
    if (check == nullptr) {
      result.cookies = CookiesOf(head);
    }
    if (extras != nullptr) {
      extras->length = WholeLength(head);
      extras->complete =
          extras->length ? *extras->length == sink.Body().size() : !sink.StoppedForMedia();
    }
    result.media =
        sink.Judged() ? sink.Media() : MediaKindOfResponse(result.contentType, {}, current);
    result.body = std::move(sink.Body());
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

class GuardedPageSource final : public PageSource {
 public:
  GuardedPageSource(FetchOptions options, const AddressPolicy& policy)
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

std::unique_ptr<PageSource> MakeFetchPageSource(FetchOptions options, const AddressPolicy& policy) {
  return std::make_unique<GuardedPageSource>(std::move(options), policy);
}

}  // namespace tolvane::resolver
