// The resolution of one page address: the page's host judged, cache, in-flight sharing, a
// bounded queue of waiting work, a fixed pool of workers that fetch upstream, a memory budget,
// the fetch, extraction and one frame level. Every request carries its deadline from its
// arrival.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extract/extract.h"
#include "extract/extractor.h"
#include "fetch/fetch.h"
#include "fetch/page_source.h"
#include "limits/rate_limiter.h"
#include "media/expiry.h"
#include "render/render.h"
#include "service/answer_cache.h"
#include "service/resolve_error.h"
#include "service/shared_tier.h"
#include "url/url.h"

namespace tolvane::resolver {

namespace metrics {
class ResolverMetrics;
}

/// When pages are rendered in the browser: after the static tier found no media (auto),
/// never, or for every page instead of the static tier (always).
enum class RenderMode { kAuto, kNever, kAlways };

struct ServiceOptions {
  FetchOptions fetch;
  RenderMode render = RenderMode::kAuto;     ///< only with a renderer among the seams
  std::chrono::milliseconds timeout{30000};  ///< for a whole request, from its arrival
  std::chrono::milliseconds cacheTtl{300000};
  std::size_t cacheEntries = 1024;
  std::size_t cacheBytes = std::size_t{64} << 20;  ///< answer bytes the cache keeps at most
  std::size_t maxFetches = 32;  ///< workers: resolutions fetching upstream at once
  std::size_t maxQueue = 256;   ///< resolutions waiting for a worker; more are answered busy
  /// Bytes the work in flight may hold: each resolution reserves ReservationBytes() before it
  /// fetches, and waits (within its deadline) while the budget is spent.
  std::size_t memoryBudget = std::size_t{512} << 20;
  std::size_t maxFrames = 3;  ///< frames followed when the page itself shows no media
  /// Each static-tier candidate is asked for its first bytes before it is answered; the first
  /// that shows media is the answer (--check-media).
  bool checkMedia = true;

  /// What one resolution reserves of the memory budget: the page body, its UTF-8 decoding and
  /// the answer built from it, each at most the page cap.
  [[nodiscard]] std::size_t ReservationBytes() const;
};

/// The result of resolving one page.
struct Outcome {
  ResolveError error = ResolveError::kNone;
  std::string message;  ///< for a failure: one sentence in plain words
  std::optional<Found> found;
  /// When found: the found address first, then the others the page named (Extraction's), each
  /// on a host the address rule allows; the rendering tier gives its one address.
  std::vector<Candidate> candidates;
  /// When found: what the page says of its video; a thumbnail only on an allowed host.
  PageDetails details;
  std::chrono::seconds retryAfter{0};  ///< kRateLimited: until the client has a slot again
  bool rendered = false;               ///< the rendering tier gave this outcome
  /// A failure's typed cause for the request log, finer than the kind ("upstream-status",
  /// "refused-private"); null: the kind's own code (http/statuses.h).
  const char* cause = nullptr;
};

/// One outcome with the bytes the HTTP face serves for it, made once and shared, immutable,
/// by every request that gets it (a cache hit is one more reference, never a copy).
struct Answer {
  Outcome outcome;
  std::string html;  ///< the HTML body
  /// The JSON body; for a found address the whole object up to the value of its last member,
  /// the page as requested, which each request appends (see http/answer_page.h).
  std::string json;

  [[nodiscard]] std::size_t Bytes() const;
};
using AnswerRef = std::shared_ptr<const Answer>;

/// Fills in an answer's bytes from its outcome. May throw (std::bad_alloc).
using AnswerFormatter = std::function<void(Answer&)>;

/// Where an answer came from: resolved here (miss), the memory cache (hit), the work of another
/// request here or of another instance (shared), Redis's cache (redis).
enum class CacheUse { kMiss, kHit, kShared, kRedis };
const char* CacheUseName(CacheUse use);

/// What the service is built from; each missing part takes its default (the curl fetch with
/// ServiceOptions::fetch, the in-process parse, no rendering, no browser).
struct ServiceSeams {
  /// Which hosts an answer may name and (for the fetch made here without `source`) which
  /// addresses may be reached. None: the guarded default, owned by the service. Must outlive it.
  const AddressPolicy* policy = nullptr;
  std::unique_ptr<PageSource> source;
  std::unique_ptr<Extractor> extractor;
  AnswerFormatter formatter;
  /// State shared with the other instances behind one load balancer: the answers (a second
  /// cache level behind the one in memory) and the work (one instance resolves a page, the
  /// others wait for its answer); main makes it over Redis (redis/redis_shared_tier.h). None:
  /// this instance alone.
  std::unique_ptr<SharedTier> shared;
  /// Where the service counts its cache use, waits, fetches and queue. Must outlive it.
  metrics::ResolverMetrics* metrics = nullptr;
  /// Loads pages whose player JavaScript builds (see ServiceOptions::render).
  std::unique_ptr<Renderer> pageRenderer;
  /// The clock cache entries age by; none: the steady clock. Tests move it with `wallClock`.
  std::function<std::chrono::steady_clock::time_point()> steadyClock;
  /// The clock signed media addresses expire by (media/expiry.h); none: the system clock.
  std::function<WallClock::time_point()> wallClock;
};

class ResolveService {
 public:
  using Clock = std::chrono::steady_clock;
  /// Receives the answer of one Submit, exactly once, on a worker thread or on the caller's.
  /// Must not throw.
  using Done = std::function<void(AnswerRef answer, CacheUse use)>;
  /// Asked, on a worker, just before a page is resolved upstream (not when an answer comes
  /// from a cache or from another instance's work): whether the client that asked may have
  /// that work done. Must not throw.
  using Admit = std::function<Admission()>;

  explicit ResolveService(ServiceOptions options, ServiceSeams seams = {});
  /// Shutdown().
  ~ResolveService();
  ResolveService(const ResolveService&) = delete;
  ResolveService& operator=(const ResolveService&) = delete;

  /// The cached answer for `page` in memory, without waiting or fetching; null when there is
  /// none, or when the page's host is one the address rule refuses.
  AnswerRef Cached(const Url& page);

  /// Resolves `page` by `deadline` and hands the answer to `done`: at once refused (kRefused,
  /// as the fetch would refuse it) when the page's host is one the address rule does not let
  /// the service reach, before any cache is asked; at once from the cache; by joining a
  /// resolution of the same address (fragments aside) already under way; or by queueing a new
  /// one for a worker. A full queue gives a kBusy answer at once. Found and
  /// no-media answers are cached by the page's address without fragment, for the cache ttl or
  /// less (AnswerLifetime): until shortly before a signed media address expires, and as the
  /// page's Cache-Control allows (no-store: not at all).
  /// `admit`, when given, is the rate limit of the request's client; requests that join a
  /// resolution already under way share its outcome and are not asked.
  void Submit(const Url& page, Clock::time_point deadline, Done done, Admit admit = {});

  /// Submit with the deadline `timeout` from now, waiting for the answer.
  AnswerRef Resolve(const Url& page, CacheUse* use);

  /// A rendered failure answer (for the failures the HTTP face finds itself).
  AnswerRef Failure(ResolveError error, std::string message) const;

  /// Takes no more work; what is queued is answered busy, what runs finishes; joins the
  /// workers. Idempotent.
  void Shutdown();

  /// Upstream resolutions begun so far (one per uncached, unshared page).
  std::size_t Resolutions() const;
  /// The bytes the cache holds.
  std::size_t CacheBytes() const { return cache_.Bytes(); }

  const ServiceOptions& Options() const { return options_; }

 private:
  struct Flight {
    Url page;
    std::string key;
    Clock::time_point deadline;
    std::vector<Done> waiters;
    Admit admit;  // the first request's
  };
  // What a worker learns of one flight on its way, step by step.
  struct Resolution;

  void Work();
  // `use`: where the answer came from, for the first waiter.
  AnswerRef RunFlight(const Flight& flight, CacheUse& use);
  // The steps of one flight, in order; each gives an outcome when it has the answer.
  Outcome ResolveOnce(const Flight& flight, Resolution& resolution);
  std::optional<Outcome> FromSharedCache(const Flight& flight, Resolution& resolution);
  std::optional<Outcome> FromOtherInstance(const Flight& flight, Resolution& resolution);
  Outcome FromUpstream(const Flight& flight, Resolution& resolution);
  // An answer of the shared tier, judged here as this instance's own answers are: nothing when
  // it is no answer this instance may take from there.
  std::optional<Outcome> TakeShared(const SharedTier::Hit& hit, CacheUse use,
                                    Resolution& resolution);
  void Keep(const Flight& flight, const AnswerRef& answer, const Resolution& resolution);
  // A refusal of `page` by its address alone, made before any cache is asked.
  std::optional<Outcome> RefusedPage(const Url& page) const;
  SharedPage SharedKeyOf(const Flight& flight) const;
  void CountQueue();
  void Complete(const std::shared_ptr<Flight>& flight, const AnswerRef& answer,
                CacheUse use = CacheUse::kMiss);
  AnswerRef Formatted(Outcome outcome) const;
  // `held`: the largest body fetched, for giving memory back after large work; `fetchTook`:
  // how long the page's own fetch took, when it was fetched.
  Outcome ResolveUpstream(const Url& page, Clock::time_point deadline, std::size_t& held,
                          std::optional<Clock::duration>& fetchTook, PageFreshness& freshness);
  /// The page whose markup named the candidates (the page asked for, or a frame of it): its
  /// player asks for them from there, with that page as the Referer and its host's cookies.
  struct NamingPage {
    Url address;
    std::string cookies;
  };
  /// `fetchedMedia`: the answer is an address whose own response was media (no check needed).
  Outcome Examine(const FetchResult& fetched, Clock::time_point deadline, std::size_t& held,
                  bool& fetchedMedia, NamingPage& namedBy);
  Outcome CheckCandidates(Outcome outcome, const Url& page, const std::string& pageCookies,
                          Clock::time_point deadline);
  MediaCheck AskMedia(const Url& address, const MediaCheckRequest& request,
                      Clock::time_point until);
  Outcome DescribeRendered(Outcome outcome, const Url& page, Clock::time_point deadline);
  std::optional<bool> VariantIsLive(const Url& master, std::string_view text,
                                    const MediaCheckRequest& request, Clock::time_point until);
  std::optional<MediaFacts> CheckCandidate(const Candidate& candidate, const Url& page,
                                           const std::string& pageCookies, Clock::time_point until);
  Outcome Judge(Outcome outcome) const;
  Outcome RenderPage(const Url& page, Clock::time_point deadline);
  bool Reserve(Clock::time_point deadline);
  void Release();

  const ServiceOptions options_;
  std::unique_ptr<AddressPolicy> ownPolicy_;  // when the seams bring none
  const AddressPolicy& policy_;
  std::unique_ptr<PageSource> source_;
  std::unique_ptr<Extractor> extractor_;
  AnswerFormatter formatter_;
  std::unique_ptr<Renderer> pageRenderer_;
  AnswerRef outOfMemory_;  // made up front: there may be no memory to make it when needed
  AnswerCache<AnswerRef> cache_;
  metrics::ResolverMetrics* metrics_;
  std::unique_ptr<SharedTier> shared_;
  std::function<Clock::time_point()> steadyClock_;
  std::function<WallClock::time_point()> wallClock_;

  std::mutex shutdownMutex_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable budget_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::deque<std::shared_ptr<Flight>> queue_;
  std::size_t reserved_ = 0;
  std::size_t working_ = 0;  // workers with a flight
  std::size_t resolutions_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tolvane::resolver
