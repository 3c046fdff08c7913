// Inside the fetch: what one request of a fetch (one redirect hop) asks of the HTTP client
// and what it gets back. fetch.cpp holds everything the clients share (the hops, the guard's
// host check, the headers, the caps, cookies, Cache-Control, the media decision); a transport
// (fetch_curl.cpp, fetch_winhttp.cpp: CMake builds one) only moves the bytes, with every
// address it connects to judged by the policy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/fetch.h"

namespace tolvane::resolver::fetch_detail {

/// One hop's request.
struct HopRequest {
  const Url* address = nullptr;          ///< the hop's address (its fragment is never sent)
  std::string target;                    ///< the address without its fragment
  std::vector<std::string> headers;      ///< whole header lines, "Name: value"
  bool decode = false;                   ///< ask for and undo content coding (gzip, deflate, br)
  std::chrono::milliseconds timeout{0};  ///< for the whole hop, > 0
  std::chrono::milliseconds connectTimeout{0};
};

/// The response head the shared logic reads. Header values as sent, in order; each list holds
/// at most kMostHeaderValues.
struct HopHead {
  long status = 0;
  std::string location;  ///< absolute or relative; empty when there is none
  std::string contentType;
  std::string contentEncoding;  ///< as sent (ParseRawHead only; a client that decodes drops it)
  std::vector<std::string> cacheControl;
  std::vector<std::string> setCookie;
  std::optional<std::string> contentRange;
  std::optional<std::uint64_t> contentLength;
};

inline constexpr std::size_t kMostHeaderValues = 64;

/// How a hop ended, as far as the transport knows: kDone also when the body sink stopped it.
enum class HopOutcome {
  kDone,
  kRefused,  ///< the guard refused the address (or, by name, the host: see refusedName)
  kTimeout,
  kTooLarge,     ///< the client itself gave up on the size
  kNameUnknown,  ///< the host name could not be found
  kNetwork,      ///< anything else; `message` says what
};

struct HopResult {
  HopOutcome outcome = HopOutcome::kDone;
  bool refusedName = false;  ///< kRefused of the host's name rather than of its address
  std::string message;       ///< kNetwork: the client's reason in plain words
  HopHead head;
};

/// Takes a hop's body as it arrives (decoded when asked), and says when to stop reading: an
/// error status (its page is of no use), media (the answer is the address: a video is not
/// downloaded to find that out), a check's bytes read, or the page cap passed.
class BodySink {
 public:
  /// `checkCap` 0: a page, capped at `maxBytes`; else a check that keeps `checkCap` bytes.
  BodySink(const Url& address, std::size_t maxBytes, std::size_t checkCap)
      : address_(address), maxBytes_(maxBytes), checkCap_(checkCap) {}

  /// The next bytes of a response with `status` and `contentType`; false: stop the transfer.
  bool Take(std::string_view bytes, long status, std::string_view contentType);

  [[nodiscard]] bool Judged() const { return judged_; }
  [[nodiscard]] bool TooLarge() const { return tooLarge_; }
  [[nodiscard]] bool StoppedForMedia() const { return stoppedForMedia_; }
  [[nodiscard]] bool StoppedForStatus() const { return stoppedForStatus_; }
  [[nodiscard]] bool Stopped() const { return stoppedForMedia_ || stoppedForStatus_; }
  [[nodiscard]] const std::optional<MediaKind>& Media() const { return media_; }
  std::string& Body() { return body_; }

 private:
  const Url& address_;
  std::size_t maxBytes_;
  std::size_t checkCap_;
  bool judged_ = false;
  bool tooLarge_ = false;
  bool stoppedForMedia_ = false;
  bool stoppedForStatus_ = false;
  std::optional<MediaKind> media_;
  std::string body_;
};

/// The HTTP client of one Fetch or CheckMedia call, for all its hops. Redirects are never
/// followed by the client: a 3xx comes back as it is.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual HopResult Get(const HopRequest& request, BodySink& sink) = 0;
};

/// The platform's client for one call, set up to judge every address by `policy`.
std::unique_ptr<Transport> MakeTransport(const FetchOptions& options, const AddressPolicy& policy);

/// "HOST:PORT:ADDRESS" (FetchOptions::resolveEntries; the address may be bracketed IPv6) split,
/// for a client that pins names by other means; nothing when `entry` is not of that form.
struct ResolveEntry {
  std::string host;
  std::string port;
  std::string address;  ///< without brackets
};
std::optional<ResolveEntry> ParseResolveEntry(std::string_view entry);

/// The header walk of a raw response head ("HTTP/1.1 200 OK\r\nName: value\r\n..."): the
/// fields HopHead holds, for a client that hands the head over whole. The status is the first
/// line's; a head with several responses in it (100 Continue, a proxy's) counts from the last.
HopHead ParseRawHead(std::string_view raw);

}  // namespace tolvane::resolver::fetch_detail
