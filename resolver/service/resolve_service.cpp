#include "service/resolve_service.h"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <future>
#include <new>

#include "redis/stored_answer.h"

namespace tolvane::resolver {
namespace {

// Work that held more than this gives its memory back to the system when it ends: glibc keeps
// freed arenas otherwise, and a burst of large pages would leave the process at its peak.
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;

Outcome Failed(ResolveError error, std::string message, const char* cause = nullptr) {
  Outcome outcome;
  outcome.error = error;
  outcome.message = std::move(message);
  outcome.cause = cause;
  return outcome;
}

// The log names each fetch failure by its own cause; the client sees its kind.
Outcome FromFetchError(const FetchResult& fetched) {
  const std::string notFetched = "The page was not fetched: " + fetched.message + ".";
  const std::string failed = "The page could not be fetched: " + fetched.message + ".";
  switch (fetched.error) {
    case FetchError::kRefused:
      return Failed(ResolveError::kRefused, notFetched, "refused-private");
    case FetchError::kTimeout:
      return Failed(ResolveError::kTimeout, notFetched, "upstream-timeout");
    case FetchError::kResources:
      return Failed(ResolveError::kResources, notFetched, "resources");
    case FetchError::kNone:
      break;
    case FetchError::kTooLarge:
      return Failed(ResolveError::kFetchFailed, failed, "upstream-too-large");
    case FetchError::kRedirects:
      return Failed(ResolveError::kFetchFailed, failed, "upstream-redirects");
    case FetchError::kHttpStatus:
      return Failed(ResolveError::kFetchFailed, failed, "upstream-status");
    case FetchError::kNetwork:
      return Failed(ResolveError::kFetchFailed, failed, "upstream-network");
  }
  return Failed(ResolveError::kFetchFailed, "The page could not be fetched.");
}

Outcome FromExtractError(ExtractError error) {
  if (error == ExtractError::kTimeout) {
    return Failed(ResolveError::kTimeout, "The page could not be examined in time.",
                  "parse-timeout");
  }
  // A page whose parse runs out of its limits will do so again: a failure of the page.
  return Failed(ResolveError::kFetchFailed, "The page could not be examined.", "parse-resources");
}

Outcome Found_(Found found) {
  Outcome outcome;
  outcome.found = std::move(found);
  return outcome;
}

bool IsImage(const std::string& contentType) {
  return contentType.rfind("image/", 0) == 0;
}

// A worker waiting for another instance's answer polls Redis; past this it stops waiting and
// resolves the page itself, so that a holder that is alive but stuck costs the others no more
// than a slow page would.
constexpr auto kLongestSharedWait = std::chrono::seconds(15);

double Seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

std::size_t ServiceOptions::ReservationBytes() const {
  return 3 * fetch.maxBytes;
}

std::size_t Answer::Bytes() const {
  std::size_t bytes = sizeof(Answer) + html.size() + json.size() + outcome.message.size();
  if (outcome.found) {
    bytes += outcome.found->media.href.size() * 2 + outcome.found->form.size();
  }
  return bytes;
}

const char* CacheUseName(CacheUse use) {
  switch (use) {
    case CacheUse::kHit:
      return "hit";
    case CacheUse::kShared:
      return "shared";
    case CacheUse::kRedis:
      return "redis";
    case CacheUse::kMiss:
      break;
  }
  return "miss";
}

ResolveService::ResolveService(ServiceOptions options, ServiceSeams seams)
    : options_(std::move(options)),
      ownPolicy_(seams.policy != nullptr ? nullptr : std::make_unique<AddressPolicy>()),
      policy_(seams.policy != nullptr ? *seams.policy : *ownPolicy_),
      source_(seams.source ? std::move(seams.source) : MakeCurlPageSource(options_.fetch, policy_)),
      extractor_(seams.extractor ? std::move(seams.extractor) : MakeInProcessExtractor()),
      renderer_(std::move(seams.renderer)),
      browser_(std::move(seams.browser)),
      cache_(options_.cacheTtl, options_.cacheEntries, options_.cacheBytes),
      metrics_(seams.metrics) {
  if (seams.redis != nullptr) {
    shared_ = std::make_unique<SharedAnswerCache>(*seams.redis);
    sharedFlight_ = std::make_unique<SharedFlight>(*seams.redis);
  }
  outOfMemory_ = Render(Failed(ResolveError::kResources,
                               "The resolver had no memory for this page; try again later."));
  const std::size_t workers = std::max<std::size_t>(1, options_.maxFetches);
  workers_.reserve(workers);
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this] { Work(); });
    }
  } catch (...) {
    Shutdown();
    throw;
  }
}

ResolveService::~ResolveService() {
  Shutdown();
}

void ResolveService::Shutdown() {
  std::lock_guard once(shutdownMutex_);  // one caller joins, the next finds nothing to do
  std::deque<std::shared_ptr<Flight>> abandoned;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && workers_.empty()) {
      return;
    }
    stopping_ = true;
    abandoned.swap(queue_);
  }
  queued_.notify_all();
  budget_.notify_all();
  for (const auto& flight : abandoned) {
    Complete(flight, Failure(ResolveError::kBusy, "The resolver is stopping; try again later."));
  }
  for (std::thread& worker : workers_) {
    if (worker.joinable()) {
      worker.join();
    }
  }
  std::lock_guard lock(mutex_);
  workers_.clear();
}

std::size_t ResolveService::Resolutions() const {
  std::lock_guard lock(mutex_);
  return resolutions_;
}

AnswerRef ResolveService::Cached(const Url& page) {
  AnswerRef cached = cache_.Find(page.WithoutFragment()).value_or(nullptr);
  if (cached && metrics_ != nullptr) {
    metrics_->CountHit(metrics::CacheLevel::kMemory);
  }
  return cached;
}

void ResolveService::CountQueue() {
  if (metrics_ != nullptr) {
    metrics_->queued.Set(static_cast<double>(queue_.size()));
    metrics_->inFlight.Set(static_cast<double>(working_));
  }
}

AnswerRef ResolveService::Render(Outcome outcome) const {
  auto answer = std::make_shared<Answer>();
  answer->outcome = std::move(outcome);
  if (renderer_) {
    renderer_(*answer);
  }
  return answer;
}

AnswerRef ResolveService::Failure(ResolveError error, std::string message) const {
  try {
    return Render(Failed(error, std::move(message)));
  } catch (const std::exception&) {
    return outOfMemory_;
  }
}

void ResolveService::Submit(const Url& page, Clock::time_point deadline, Done done, Admit admit) {
  std::string key = page.WithoutFragment();
  if (AnswerRef cached = cache_.Find(key).value_or(nullptr)) {
    if (metrics_ != nullptr) {
      metrics_->CountHit(metrics::CacheLevel::kMemory);
    }
    done(std::move(cached), CacheUse::kHit);
    return;
  }
  {
    std::unique_lock lock(mutex_);
    if (const auto found = flights_.find(key); found != flights_.end()) {
      // Another request resolves this page right now: take its answer when it comes.
      found->second->waiters.push_back(std::move(done));
      if (metrics_ != nullptr) {
        metrics_->CountSharedWait(metrics::WaitScope::kInstance);
      }
      return;
    }
    // A free worker takes a page at once; beyond those, maxQueue pages may wait.
    const std::size_t idle = workers_.size() - working_;
    if (!stopping_ && queue_.size() < options_.maxQueue + idle) {
      auto flight = std::make_shared<Flight>();
      flight->page = page;
      flight->key = key;
      flight->deadline = deadline;
      flight->waiters.push_back(std::move(done));
      flight->admit = std::move(admit);
      flights_.emplace(std::move(key), flight);
      queue_.push_back(std::move(flight));
      ++resolutions_;
      CountQueue();
      lock.unlock();
      queued_.notify_one();
      return;
    }
  }
  done(Failure(ResolveError::kBusy, "The resolver has too much work waiting; try again later."),
       CacheUse::kMiss);
}

AnswerRef ResolveService::Resolve(const Url& page, CacheUse* use) {
  std::promise<std::pair<AnswerRef, CacheUse>> promise;
  auto result = promise.get_future();
  Submit(page, Clock::now() + options_.timeout, [&promise](AnswerRef answer, CacheUse how) {
    promise.set_value({std::move(answer), how});
  });
  auto [answer, how] = result.get();
  if (use != nullptr) {
    *use = how;
  }
  return answer;
}

void ResolveService::Work() {
  while (true) {
    std::shared_ptr<Flight> flight;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;  // stopping
      }
      flight = std::move(queue_.front());
      queue_.pop_front();
      ++working_;
      CountQueue();
    }
    CacheUse use = CacheUse::kMiss;
    AnswerRef answer = RunFlight(*flight, use);
    {
      std::lock_guard lock(mutex_);
      --working_;
      CountQueue();
    }
    Complete(flight, answer, use);
  }
}

AnswerRef ResolveService::RunFlight(const Flight& flight, CacheUse& use) {
  AnswerRef answer;
  std::size_t held = 0;
  try {
    bool fromShared = false;
    Clock::duration ttlLeft = options_.cacheTtl;
    // Held until the answer stands in Redis: the instances waiting for it look for the answer
    // first and take a missing lock for the holder's failure.
    SharedFlight::Lease lease;
    Outcome outcome = ResolveOnce(flight, lease, held, fromShared, ttlLeft, use);
    answer = Render(std::move(outcome));
    if (IsCacheable(answer->outcome.error)) {
      // An answer from Redis is kept here only as long as Redis keeps it: an entry's age is
      // the same on every instance. The store's clock is set back by the time already spent.
      const auto spent = options_.cacheTtl - std::min<Clock::duration>(ttlLeft, options_.cacheTtl);
      cache_.Store(flight.key, answer, answer->Bytes(), Clock::now() - spent);
      if (!fromShared) {
        StoreShared(flight.key, answer->outcome);
      }
    }
    lease.Release();
  } catch (const std::bad_alloc&) {
    answer = outOfMemory_;
  } catch (const std::exception&) {
    answer = Failure(ResolveError::kFetchFailed, "The page could not be examined.");
  }
  if (held >= kTrimAfterBytes) {
    malloc_trim(0);
  }
  return answer;
}

Outcome ResolveService::ResolveOnce(const Flight& flight, SharedFlight::Lease& lease,
                                    std::size_t& held, bool& fromShared, Clock::duration& ttlLeft,
                                    CacheUse& use) {
  if (Clock::now() >= flight.deadline) {
    // It waited in the queue past its deadline: no fetch would be in time.
    return Failed(ResolveError::kTimeout, "The page was not fetched in time.");
  }
  if (shared_) {
    // Another instance may have the answer, or be at work on it.
    const auto take = [&](const SharedEntry& entry,
                          metrics::CacheLevel level) -> std::optional<Outcome> {
      auto outcome = FromShared(entry);
      if (outcome) {
        // Judged here as well: an instance with --allow-private may share the same Redis.
        outcome = Judge(std::move(*outcome));
        if (!IsCacheable(outcome->error)) {
          return outcome;  // refused here: an answer of its own, not kept
        }
        fromShared = true;
        ttlLeft = entry.ttl.count() > 0 ? Clock::duration(entry.ttl) : options_.cacheTtl;
        use = level == metrics::CacheLevel::kRedis ? CacheUse::kRedis : CacheUse::kShared;
        if (metrics_ != nullptr) {
          if (level == metrics::CacheLevel::kRedis) {
            metrics_->CountHit(level);
          } else {
            metrics_->CountSharedWait(metrics::WaitScope::kCluster);
          }
        }
      }
      return outcome;
    };
    if (auto outcome = take(shared_->Find(flight.key), metrics::CacheLevel::kRedis)) {
      return std::move(*outcome);
    }
    if (sharedFlight_->Claim(flight.key, lease) == SharedFlight::Role::kFollower) {
      const auto wait = sharedFlight_->Await(
          flight.key, std::min(flight.deadline, Clock::now() + kLongestSharedWait));
      if (wait.end == SharedFlight::End::kAnswer) {
        // The memory level as the waited-for label: a cluster wait, not a Redis hit.
        if (auto outcome = take(wait.entry, metrics::CacheLevel::kMemory)) {
          return std::move(*outcome);
        }
      }
      if (Clock::now() >= flight.deadline) {
        return Failed(ResolveError::kTimeout,
                      "The page was not examined in time: another instance was at work on it.");
      }
      // The holder failed, died or is stuck, or Redis went away: resolve it here.
    }
  }
  if (flight.admit) {
    const Admission admission = flight.admit();
    if (!admission.allowed) {
      Outcome refused = Failed(ResolveError::kRateLimited,
                               "This client has asked for more new pages than the resolver's "
                               "rate limit allows; try again later.");
      refused.retryAfter = admission.retryAfter;
      return refused;
    }
  }
  if (!Reserve(flight.deadline)) {
    if (metrics_ != nullptr) {
      metrics_->CountMiss();
    }
    return Failed(ResolveError::kTimeout,
                  "The page was not fetched in time: the resolver was busy.");
  }
  struct Reservation {
    ResolveService& service;
    ~Reservation() { service.Release(); }
  } reservation{*this};
  std::optional<Clock::duration> fetchTook;
  Outcome outcome = ResolveUpstream(flight.page, flight.deadline, held, fetchTook);
  // A refused page (its host, a hop or its media address private) is neither a miss nor an
  // upstream fetch: the figures count the work the service did for pages it serves.
  if (metrics_ != nullptr && outcome.error != ResolveError::kRefused) {
    metrics_->CountMiss();
    if (fetchTook) {
      metrics_->fetchSeconds.Observe(Seconds(*fetchTook));
    }
  }
  return outcome;
}

std::optional<Outcome> ResolveService::FromShared(const SharedEntry& entry) const {
  if (entry.lookup != SharedLookup::kHit) {
    return std::nullopt;
  }
  const auto stored = DecodeAnswer(entry.value);
  if (!stored) {
    return std::nullopt;
  }
  const auto error = static_cast<ResolveError>(stored->outcome);
  // Only what this version caches itself is taken: anything else is a value of another
  // version or of no resolver.
  if (stored->outcome > static_cast<std::uint8_t>(ResolveError::kRateLimited) ||
      !IsCacheable(error) || stored->found != (error == ResolveError::kNone) ||
      stored->mediaKind > static_cast<std::uint8_t>(MediaKind::kDash)) {
    return std::nullopt;
  }
  Outcome outcome;
  outcome.error = error;
  outcome.message = stored->message;
  if (stored->found) {
    auto media = ParseUrl(stored->media);
    if (!media) {
      return std::nullopt;
    }
    outcome.found =
        Found{std::move(*media), static_cast<MediaKind>(stored->mediaKind), stored->form};
  }
  return outcome;
}

void ResolveService::StoreShared(const std::string& key, const Outcome& outcome) {
  if (!shared_) {
    return;
  }
  StoredAnswer stored;
  stored.outcome = static_cast<std::uint8_t>(outcome.error);
  stored.message = outcome.message;
  if (outcome.found) {
    stored.found = true;
    stored.mediaKind = static_cast<std::uint8_t>(outcome.found->kind);
    stored.media = outcome.found->media.href;
    stored.form = outcome.found->form;
  }
  shared_->Store(key, EncodeAnswer(stored),
                 std::chrono::duration_cast<std::chrono::milliseconds>(options_.cacheTtl));
}

void ResolveService::Complete(const std::shared_ptr<Flight>& flight, const AnswerRef& answer,
                              CacheUse use) {
  std::vector<Done> waiters;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = flights_.find(flight->key);
        found != flights_.end() && found->second == flight) {
      flights_.erase(found);
    }
    waiters.swap(flight->waiters);
  }
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    waiters[i](answer, i == 0 ? use : CacheUse::kShared);
  }
}

bool ResolveService::Reserve(Clock::time_point deadline) {
  const std::size_t want = std::min(options_.ReservationBytes(), options_.memoryBudget);
  std::unique_lock lock(mutex_);
  // One resolution may always run, however small the budget: the budget bounds the work in
  // flight, it does not stop all of it.
  const bool granted = budget_.wait_until(lock, deadline, [&] {
    return stopping_ || reserved_ == 0 || reserved_ + want <= options_.memoryBudget;
  });
  if (!granted || (stopping_ && reserved_ != 0 && reserved_ + want > options_.memoryBudget)) {
    return false;
  }
  reserved_ += want;
  return true;
}

void ResolveService::Release() {
  {
    std::lock_guard lock(mutex_);
    reserved_ -= std::min(options_.ReservationBytes(), options_.memoryBudget);
  }
  budget_.notify_all();
}

Outcome ResolveService::ResolveUpstream(const Url& page, Clock::time_point deadline,
                                        std::size_t& held,
                                        std::optional<Clock::duration>& fetchTook) {
  if (browser_ && options_.render == RenderMode::kAlways) {
    return Judge(RenderPage(page, deadline));
  }
  const auto started = Clock::now();
  const FetchResult fetched = source_->Fetch(page, deadline);
  fetchTook = Clock::now() - started;
  held = fetched.body.size();
  if (fetched.error != FetchError::kNone) {
    return FromFetchError(fetched);
  }
  Outcome outcome = Judge(Examine(fetched, deadline, held));
  // A page whose markup names no media may build its player with JavaScript.
  if (outcome.error == ResolveError::kNoMedia && browser_ && options_.render == RenderMode::kAuto) {
    return Judge(RenderPage(page, deadline));
  }
  return outcome;
}

Outcome ResolveService::RenderPage(const Url& page, Clock::time_point deadline) {
  const auto started = Clock::now();
  RenderResult rendered = browser_->Render(page, deadline);
  if (metrics_ != nullptr) {
    metrics_->renderSeconds.Observe(Seconds(Clock::now() - started));
  }
  Outcome outcome;
  switch (rendered.outcome) {
    case RenderOutcome::kFound:
      outcome = Found_(std::move(*rendered.found));
      break;
    case RenderOutcome::kNone:
      outcome = Failed(ResolveError::kNoMedia,
                       "No video or audio address was found on this page, nor played by it.");
      break;
    case RenderOutcome::kTimeout:
      outcome = Failed(ResolveError::kTimeout, "The page did not finish loading in time.",
                       "render-timeout");
      break;
    case RenderOutcome::kBusy:
      outcome = Failed(ResolveError::kBusy, "Every page renderer is busy; try again later.");
      break;
    case RenderOutcome::kBrowserFailed:
      outcome = Failed(ResolveError::kFetchFailed,
                       "The page could not be rendered: " + rendered.message, "render-failed");
      break;
  }
  outcome.rendered = true;
  return outcome;
}

// Without --allow-private an answer never names a media address on a private host: the
// desktop program and the user's browser would fetch it from inside the user's network.
// Nor an address longer than the static tier's cap, whichever tier (or instance) found it.
Outcome ResolveService::Judge(Outcome outcome) const {
  if (outcome.found && outcome.found->media.href.size() > kMaxAnswerBytes) {
    Outcome tooLong =
        Failed(ResolveError::kNoMedia, "The page names no media address of at most 4096 bytes.");
    tooLong.rendered = outcome.rendered;
    return tooLong;
  }
  if (!outcome.found) {
    return outcome;
  }
  if (!policy_.AllowsHost(outcome.found->media.host)) {
    Outcome refused =
        Failed(ResolveError::kRefused,
               "The page names a media address on a private or reserved network address.",
               "refused-private-media");
    refused.rendered = outcome.rendered;
    return refused;
  }
  return outcome;
}

Outcome ResolveService::Examine(const FetchResult& fetched, Clock::time_point deadline,
                                std::size_t& held) {
  if (fetched.media) {
    return Found_(Found{fetched.address, *fetched.media, "direct"});
  }
  const Outcome noMedia =
      Failed(ResolveError::kNoMedia, "No video or audio address was found on this page.");
  if (IsImage(fetched.contentType)) {
    return noMedia;
  }
  ExtractResult parsed =
      extractor_->Extract(fetched.body, fetched.contentType, fetched.address, deadline);
  if (parsed.error != ExtractError::kNone) {
    return FromExtractError(parsed.error);
  }
  Extraction extraction = std::move(parsed.extraction);
  if (extraction.found) {
    return Found_(std::move(*extraction.found));
  }
  std::size_t followed = 0;
  for (const Url& frame : extraction.frames) {
    if (auto media = FrameAsMedia(frame)) {
      return Found_(std::move(*media));
    }
    if (followed++ >= options_.maxFrames) {
      break;
    }
    // A frame that cannot be fetched (refused, failed) is passed over: the page may have more.
    const FetchResult inner = source_->Fetch(frame, deadline);
    held = std::max(held, inner.body.size());
    if (inner.error == FetchError::kTimeout || inner.error == FetchError::kResources) {
      return FromFetchError(inner);
    }
    if (inner.error != FetchError::kNone) {
      continue;
    }
    if (inner.media) {
      return Found_(Found{inner.address, *inner.media, "iframe"});
    }
    if (IsImage(inner.contentType)) {
      continue;
    }
    ExtractResult innerParsed =
        extractor_->Extract(inner.body, inner.contentType, inner.address, deadline);
    if (innerParsed.error != ExtractError::kNone) {
      return FromExtractError(innerParsed.error);
    }
    Extraction& nested = innerParsed.extraction;
    if (nested.found) {
      nested.found->form = "iframe+" + nested.found->form;
      return Found_(std::move(*nested.found));
    }
  }
  return noMedia;
}

}  // namespace tolvane::resolver
