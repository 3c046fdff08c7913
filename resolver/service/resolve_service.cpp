#include "service/resolve_service.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <future>
#include <new>

#include "log/log_line.h"
#include "media/media_check.h"
#include "media/stream_manifest.h"
#include "metrics/resolver_metrics.h"
#include "platform/machine.h"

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

Outcome FoundOutcome(Found found, std::vector<Candidate> candidates = {},
                     PageDetails details = {}) {
  Outcome outcome;
  outcome.found = std::move(found);
  outcome.candidates = std::move(candidates);
  outcome.details = std::move(details);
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

// The port `page` names, or its scheme's: the serialized authority is [userinfo@]host[:port].
unsigned short PortOf(const Url& page) {
  std::string_view rest(page.href);
  rest.remove_prefix(std::min(rest.size(), page.scheme.size() + 3));  // "SCHEME://"
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  rest.remove_prefix(std::min(rest.size(), page.host.size()));
  unsigned short port = 0;
  if (rest.size() > 1 && rest.front() == ':' &&
      std::from_chars(rest.data() + 1, rest.data() + rest.size(), port).ec == std::errc{}) {
    return port;
  }
  return page.scheme == "https" ? 443 : 80;
}

SharedAnswer ToShared(const Outcome& outcome) {
  SharedAnswer shared;
  shared.outcome = static_cast<std::uint8_t>(outcome.error);
  shared.message = outcome.message;
  if (outcome.found) {
    shared.found = true;
    shared.mediaKind = static_cast<std::uint8_t>(outcome.found->kind);
    shared.media = outcome.found->media.href;
    shared.form = outcome.found->form;
    for (std::size_t i = 1; i < outcome.candidates.size(); ++i) {
      shared.others.emplace_back(static_cast<std::uint8_t>(outcome.candidates[i].kind),
                                 outcome.candidates[i].media.href);
    }
    shared.title = outcome.details.title;
    if (outcome.details.thumbnail) {
      shared.thumbnail = outcome.details.thumbnail->href;
    }
    shared.duration = outcome.details.duration;
    if (!outcome.candidates.empty()) {
      shared.facts = outcome.candidates.front().facts;
    }
  }
  return shared;
}

// Only what this version caches itself is taken: anything else is a value of another version
// or of no resolver.
std::optional<Outcome> FromShared(const SharedAnswer& shared) {
  const auto error = static_cast<ResolveError>(shared.outcome);
  if (shared.outcome > static_cast<std::uint8_t>(ResolveError::kRateLimited) ||
      !IsCacheable(error) || shared.found != (error == ResolveError::kNone) ||
      shared.mediaKind > static_cast<std::uint8_t>(MediaKind::kDash)) {
    return std::nullopt;
  }
  Outcome outcome;
  outcome.error = error;
  outcome.message = shared.message;
  if (shared.found) {
    auto media = ParseUrl(shared.media);
    if (!media) {
      return std::nullopt;
    }
    outcome.found = Found{std::move(*media), static_cast<MediaKind>(shared.mediaKind), shared.form};
    // The rest is held to the bounds the parse is held to; Judge then weighs the hosts.
    outcome.candidates.push_back({outcome.found->media, outcome.found->kind, outcome.found->form});
    outcome.candidates.back().facts = shared.facts;
    if (shared.others.size() >= kMaxCandidates) {
      return std::nullopt;
    }
    for (const auto& [kind, href] : shared.others) {
      auto other = ParseUrl(href);
      if (!other || other->href != href || kind > static_cast<std::uint8_t>(MediaKind::kDash)) {
        return std::nullopt;
      }
      outcome.candidates.push_back({std::move(*other), static_cast<MediaKind>(kind)});
    }
    if (shared.title.size() > kMaxTitleBytes || !IsUtf8(shared.title)) {
      return std::nullopt;
    }
    outcome.details.title = shared.title;
    if (!shared.thumbnail.empty()) {
      outcome.details.thumbnail = ParseUrl(shared.thumbnail);
      if (!outcome.details.thumbnail || outcome.details.thumbnail->href != shared.thumbnail) {
        return std::nullopt;
      }
    }
    if (shared.duration) {
      const double seconds = *shared.duration;
      if (!std::isfinite(seconds) || seconds <= 0 || seconds > kMaxDurationSeconds) {
        return std::nullopt;
      }
      outcome.details.duration = seconds;
    }
  } else if (!shared.others.empty() || !shared.title.empty() || !shared.thumbnail.empty() ||
             shared.duration || shared.facts) {
    return std::nullopt;
  }
  return outcome;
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
  for (const Candidate& candidate : outcome.candidates) {
    bytes += sizeof(Candidate) + candidate.media.href.size() * 2;
    if (candidate.facts) {
      bytes += candidate.facts->contentType.size() +
               candidate.facts->stream.variants.size() * sizeof(StreamVariant);
      for (const auto& [name, value] : candidate.facts->headers) {
        bytes += name.size() + value.size();
      }
    }
  }
  bytes += outcome.details.title.size();
  if (outcome.details.thumbnail) {
    bytes += outcome.details.thumbnail->href.size() * 2;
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
      source_(seams.source ? std::move(seams.source)
                           : MakeFetchPageSource(options_.fetch, policy_)),
      extractor_(seams.extractor ? std::move(seams.extractor) : MakeInProcessExtractor()),
      formatter_(std::move(seams.formatter)),
      pageRenderer_(std::move(seams.pageRenderer)),
      cache_(options_.cacheTtl, options_.cacheEntries, options_.cacheBytes),
      metrics_(seams.metrics),
      shared_(std::move(seams.shared)),
      steadyClock_(seams.steadyClock ? std::move(seams.steadyClock) : &Clock::now),
      wallClock_(seams.wallClock ? std::move(seams.wallClock) : &WallClock::now) {
  outOfMemory_ = Formatted(Failed(ResolveError::kResources,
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
  if (RefusedPage(page)) {
    return nullptr;
  }
  AnswerRef cached = cache_.Find(page.WithoutFragment(), steadyClock_()).value_or(nullptr);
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

AnswerRef ResolveService::Formatted(Outcome outcome) const {
  auto answer = std::make_shared<Answer>();
  answer->outcome = std::move(outcome);
  if (formatter_) {
    formatter_(*answer);
  }
  return answer;
}

AnswerRef ResolveService::Failure(ResolveError error, std::string message) const {
  try {
    return Formatted(Failed(error, std::move(message)));
  } catch (const std::exception&) {
    return outOfMemory_;
  }
}

// Judged first: an answer cached under this rule is never one of a page the rule refuses, but
// an address that leads the service to itself must cost no worker, and a page refused here
// must never be answered from a cache another rule filled.
std::optional<Outcome> ResolveService::RefusedPage(const Url& page) const {
  bool allowed = policy_.AllowsHost(page.host);
  if (allowed) {
    // A numeric host is judged with its port too: the service's own listeners are refused
    // even where loopback may be reached (--allow-private).
    const std::string numeric = page.host.size() >= 2 && page.host.front() == '['
                                    ? page.host.substr(1, page.host.size() - 2)
                                    : page.host;
    const auto port = htons(PortOf(page));
    sockaddr_in in4{};
    sockaddr_in6 in6{};
    if (inet_pton(AF_INET, numeric.c_str(), &in4.sin_addr) == 1) {
      in4.sin_family = AF_INET;
      in4.sin_port = port;
      allowed = policy_.AllowsConnection(reinterpret_cast<const sockaddr*>(&in4), sizeof in4);
    } else if (inet_pton(AF_INET6, numeric.c_str(), &in6.sin6_addr) == 1) {
      in6.sin6_family = AF_INET6;
      in6.sin6_port = port;
      allowed = policy_.AllowsConnection(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
    }
  }
  if (allowed) {
    return std::nullopt;
  }
  // The words of the fetch's own refusal: the answer is the one the fetch would have given.
  FetchResult refused;
  refused.error = FetchError::kRefused;
  refused.message = "the page's host names this service, loopback or a private network address";
  return FromFetchError(refused);
}

void ResolveService::Submit(const Url& page, Clock::time_point deadline, Done done, Admit admit) {
  if (auto refused = RefusedPage(page)) {
    AnswerRef answer;
    try {
      answer = Formatted(std::move(*refused));
    } catch (const std::exception&) {
      answer = outOfMemory_;
    }
    done(std::move(answer), CacheUse::kMiss);
    return;
  }
  std::string key = page.WithoutFragment();
  if (AnswerRef cached = cache_.Find(key, steadyClock_()).value_or(nullptr)) {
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

struct ResolveService::Resolution {
  std::size_t held = 0;  // the largest body fetched
  CacheUse use = CacheUse::kMiss;
  bool fromShared = false;  // the outcome came from the shared tier, which keeps it ttlLeft
  Clock::duration ttlLeft{};
  PageFreshness page;  // what the page's Cache-Control allows, when it was fetched here
  // Held until the answer stands in the shared tier: the instances waiting for it look for the
  // answer first and take a missing lease for the holder's failure.
  std::unique_ptr<SharedTier::Lease> lease;
};

AnswerRef ResolveService::RunFlight(const Flight& flight, CacheUse& use) {
  AnswerRef answer;
  Resolution resolution;
  try {
    answer = Formatted(ResolveOnce(flight, resolution));
    Keep(flight, answer, resolution);
    use = resolution.use;
  } catch (const std::bad_alloc&) {
    answer = outOfMemory_;
  } catch (const std::exception& e) {
    // The request's own line says 502 and the page's host; this one says why.
    std::string line = "the work for a page failed: ";
    AppendQuoted(line, e.what());
    LogLine(line);
    answer = Failure(ResolveError::kFetchFailed, "The page could not be examined.");
  }
  resolution.lease.reset();
  if (resolution.held >= kTrimAfterBytes) {
    ReturnFreeMemory();
  }
  return answer;
}

// The steps after the memory cache and the sharing in this process (Submit): the shared
// tier's cache, another instance's work, then the work here. Each outcome is judged on the
// way (Judge) as this instance's own rule says.
Outcome ResolveService::ResolveOnce(const Flight& flight, Resolution& resolution) {
  if (Clock::now() >= flight.deadline) {
    // It waited in the queue past its deadline: no fetch would be in time.
    return Failed(ResolveError::kTimeout, "The page was not fetched in time.");
  }
  if (shared_) {
    if (auto outcome = FromSharedCache(flight, resolution)) {
      return std::move(*outcome);
    }
    if (auto outcome = FromOtherInstance(flight, resolution)) {
      return std::move(*outcome);
    }
  }
  return FromUpstream(flight, resolution);
}

SharedPage ResolveService::SharedKeyOf(const Flight& flight) const {
  return SharedPage{policy_.Scope(), flight.key};
}

std::optional<Outcome> ResolveService::FromSharedCache(const Flight& flight,
                                                       Resolution& resolution) {
  const auto hit = shared_->Find(SharedKeyOf(flight));
  if (!hit) {
    return std::nullopt;
  }
  auto outcome = TakeShared(*hit, CacheUse::kRedis, resolution);
  if (outcome && metrics_ != nullptr && resolution.fromShared) {
    metrics_->CountHit(metrics::CacheLevel::kRedis);
  }
  return outcome;
}

// Another instance may be at work on the page: its answer, unless it fails, dies or is stuck,
// or the shared tier goes away; then the work is done here.
std::optional<Outcome> ResolveService::FromOtherInstance(const Flight& flight,
                                                         Resolution& resolution) {
  if (shared_->Claim(SharedKeyOf(flight), resolution.lease) != SharedTier::Role::kFollower) {
    return std::nullopt;
  }
  const auto hit = shared_->Await(SharedKeyOf(flight),
                                  std::min(flight.deadline, Clock::now() + kLongestSharedWait));
  if (hit) {
    auto outcome = TakeShared(*hit, CacheUse::kShared, resolution);
    if (outcome && metrics_ != nullptr && resolution.fromShared) {
      metrics_->CountSharedWait(metrics::WaitScope::kCluster);
    }
    if (outcome) {
      return outcome;
    }
  }
  if (Clock::now() >= flight.deadline) {
    return Failed(ResolveError::kTimeout,
                  "The page was not examined in time: another instance was at work on it.");
  }
  return std::nullopt;
}

std::optional<Outcome> ResolveService::TakeShared(const SharedTier::Hit& hit, CacheUse use,
                                                  Resolution& resolution) {
  auto outcome = FromShared(hit.answer);
  if (!outcome) {
    return std::nullopt;
  }
  // Judged here as well: whatever rule stored it, this instance answers by its own.
  outcome = Judge(std::move(*outcome));
  if (!IsCacheable(outcome->error)) {
    return outcome;  // refused here: an answer of its own, not kept
  }
  resolution.fromShared = true;
  resolution.ttlLeft = hit.ttl.count() > 0 ? Clock::duration(hit.ttl) : options_.cacheTtl;
  resolution.use = use;
  return outcome;
}

Outcome ResolveService::FromUpstream(const Flight& flight, Resolution& resolution) {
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
  Outcome outcome =
      ResolveUpstream(flight.page, flight.deadline, resolution.held, fetchTook, resolution.page);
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

// An answer that lasts is kept in memory and, when it was found here, in the shared tier, for
// the lifetime AnswerLifetime gives it: a signed media address is not answered from a cache
// after it stops working, nor is a page's answer kept that the page forbids caches to keep.
// One from the shared tier is kept here only as long as the tier keeps it: an entry's age is
// the same on every instance.
void ResolveService::Keep(const Flight& flight, const AnswerRef& answer,
                          const Resolution& resolution) {
  if (!IsCacheable(answer->outcome.error)) {
    return;
  }
  std::optional<WallClock::time_point> expiry;
  if (answer->outcome.found) {
    expiry = AddressExpiry(answer->outcome.found->media);
  }
  auto lifetime = AnswerLifetime(options_.cacheTtl, expiry, resolution.page, wallClock_());
  if (resolution.fromShared) {
    lifetime = std::min(lifetime,
                        std::chrono::duration_cast<std::chrono::milliseconds>(resolution.ttlLeft));
  }
  if (lifetime.count() <= 0) {
    return;
  }
  cache_.Store(flight.key, answer, answer->Bytes(), steadyClock_(), lifetime);
  if (shared_ && !resolution.fromShared) {
    shared_->Store(SharedKeyOf(flight), ToShared(answer->outcome), lifetime);
  }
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
                                        std::optional<Clock::duration>& fetchTook,
                                        PageFreshness& freshness) {
  if (pageRenderer_ && options_.render == RenderMode::kAlways) {
    return DescribeRendered(Judge(RenderPage(page, deadline)), page, deadline);
  }
  const auto started = Clock::now();
  const FetchResult fetched = source_->Fetch(page, deadline);
  fetchTook = Clock::now() - started;
  held = fetched.body.size();
  if (fetched.error != FetchError::kNone) {
    return FromFetchError(fetched);
  }
  freshness = ParseCacheControl(fetched.cacheControl);
  bool fetchedMedia = false;
  NamingPage namedBy{fetched.address, fetched.cookies};
  Outcome outcome = Judge(Examine(fetched, deadline, held, fetchedMedia, namedBy));
  if (outcome.found && options_.checkMedia && !fetchedMedia) {
    // As the player asks: from the page that named them where its redirects ended (a frame's
    // player from the frame), whose host set the cookies.
    outcome = CheckCandidates(std::move(outcome), namedBy.address, namedBy.cookies, deadline);
  }
  // A page whose markup names no media may build its player with JavaScript.
  if (outcome.error == ResolveError::kNoMedia && pageRenderer_ &&
      options_.render == RenderMode::kAuto) {
    return DescribeRendered(Judge(RenderPage(page, deadline)), page, deadline);
  }
  return outcome;
}

Outcome ResolveService::RenderPage(const Url& page, Clock::time_point deadline) {
  const auto started = Clock::now();
  RenderResult rendered = pageRenderer_->Render(page, deadline);
  if (metrics_ != nullptr) {
    metrics_->renderSeconds.Observe(Seconds(Clock::now() - started));
  }
  Outcome outcome;
  switch (rendered.outcome) {
    case RenderOutcome::kFound:
      outcome = FoundOutcome(std::move(*rendered.found));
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
  // The other candidates and the thumbnail are judged as the answer is, and left out when
  // refused: the client would fetch them just the same.
  std::vector<Candidate> candidates;
  candidates.push_back({outcome.found->media, outcome.found->kind, outcome.found->form});
  for (Candidate& candidate : outcome.candidates) {
    if (candidates.size() >= kMaxCandidates) {
      break;
    }
    if (candidate.media.href == outcome.found->media.href ||
        candidate.media.href.size() > kMaxAnswerBytes ||
        !policy_.AllowsHost(candidate.media.host)) {
      continue;
    }
    candidates.push_back(std::move(candidate));
  }
  outcome.candidates = std::move(candidates);
  if (outcome.details.thumbnail && !policy_.AllowsHost(outcome.details.thumbnail->host)) {
    outcome.details.thumbnail.reset();
  }
  return outcome;
}

namespace {

// The longest one candidate's check may take, all its requests together, within the
// request's deadline.
constexpr auto kCheckLongest = std::chrono::seconds(3);

// The bare media type as a client may be told it: at most 128 plain bytes.
std::string ClientType(std::string_view contentType) {
  std::string type = BareMediaType(contentType);
  const bool plain = std::all_of(type.begin(), type.end(), [](char c) {
    return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  return plain && type.size() <= 128 ? type : std::string();
}

metrics::CheckResult CheckResultOf(const MediaCheck& check) {
  if (check.media) {
    return metrics::CheckResult::kMedia;
  }
  switch (check.error) {
    case FetchError::kNone:
      return metrics::CheckResult::kNotMedia;
    case FetchError::kHttpStatus:
      return metrics::CheckResult::kStatus;
    case FetchError::kRefused:
      return metrics::CheckResult::kRefused;
    case FetchError::kTimeout:
      return metrics::CheckResult::kTimeout;
    default:
      return metrics::CheckResult::kFailed;
  }
}

// Asked again with more of what the page's player sends only after a response that may be a
// refusal of hot-linking: a missing file is missing whatever the request says, and a check that
// could not be made (refused, out of time) would fail the same way.
bool WorthAskingAgain(const MediaCheck& check) {
  return !check.media &&
         (check.error == FetchError::kNone ||
          (check.error == FetchError::kHttpStatus && check.status != 404 && check.status != 410));
}

}  // namespace

// One check request, counted by what it found and timed.
MediaCheck ResolveService::AskMedia(const Url& address, const MediaCheckRequest& request,
                                    Clock::time_point until) {
  const auto started = Clock::now();
  MediaCheck check = source_->CheckMedia(address, request, until);
  if (metrics_ != nullptr) {
    metrics_->CountMediaCheck(CheckResultOf(check));
    metrics_->mediaCheckSeconds.Observe(Seconds(Clock::now() - started));
  }
  return check;
}

// One candidate, asked as plainly as it answers: without a Referer (what a download tool
// sends unless told otherwise), then with the page as the Referer, then also with the cookies
// the page set, when the candidate is on the page's own host (they are that host's).
std::optional<MediaFacts> ResolveService::CheckCandidate(const Candidate& candidate,
                                                         const Url& page,
                                                         const std::string& pageCookies,
                                                         Clock::time_point until) {
  MediaCheckRequest request;
  request.kind = candidate.kind;
  std::vector<std::pair<std::string, std::string>> headers;
  const bool cookiesApply = !pageCookies.empty() && candidate.media.host == page.host;
  const int attempts = cookiesApply ? 3 : 2;
  for (int attempt = 0; attempt < attempts && Clock::now() < until; ++attempt) {
    if (attempt == 1) {
      request.referer = page;
      headers.emplace_back("Referer", page.WithoutFragment());
    } else if (attempt == 2) {
      request.cookie = pageCookies;
      headers.emplace_back("Cookie", pageCookies);
    }
    MediaCheck check = AskMedia(candidate.media, request, until);
    if (check.media) {
      MediaFacts facts;
      facts.contentType = ClientType(check.contentType);
      facts.length = check.length;
      facts.headers = std::move(headers);
      if (candidate.kind == MediaKind::kHls) {
        facts.stream = ReadHlsPlaylist(check.head, check.complete);
        if (!facts.stream.variants.empty()) {
          facts.stream.live = VariantIsLive(candidate.media, check.head, request, until);
        }
      } else if (candidate.kind == MediaKind::kDash) {
        facts.stream = ReadDashManifest(check.head);
      }
      return facts;
    }
    if (!WorthAskingAgain(check)) {
      break;
    }
  }
  return std::nullopt;
}

// An HLS master says nothing of liveness; its first variant's media playlist does. Asked as
// the master was (the same headers), within the same time, on a host the address rule allows.
std::optional<bool> ResolveService::VariantIsLive(const Url& master, std::string_view text,
                                                  const MediaCheckRequest& request,
                                                  Clock::time_point until) {
  const std::string uri = FirstVariantUri(text);
  const auto variant = uri.empty() ? std::nullopt : ResolveUrl(master, uri);
  if (!variant || !policy_.AllowsHost(variant->host) || Clock::now() >= until) {
    return std::nullopt;
  }
  const MediaCheck check = AskMedia(*variant, request, until);
  if (!check.media) {
    return std::nullopt;
  }
  const StreamFacts playlist = ReadHlsPlaylist(check.head, check.complete);
  // A second master (a master of masters) tells no more.
  return playlist.variants.empty() ? playlist.live : std::nullopt;
}

// A rendered answer is not checked to be kept (the browser saw the player load it), but a
// check still tells what it is: its type, its length, a manifest's variants. A check that
// fails (the media host wants the browser's own cookies) leaves it as it is.
Outcome ResolveService::DescribeRendered(Outcome outcome, const Url& page,
                                         Clock::time_point deadline) {
  if (!outcome.found || !options_.checkMedia || outcome.candidates.empty() ||
      Clock::now() >= deadline) {
    return outcome;
  }
  Candidate& answer = outcome.candidates.front();
  answer.facts = CheckCandidate(answer, page, {}, std::min(deadline, Clock::now() + kCheckLongest));
  return outcome;
}

// Candidates in their order, one at a time, each for at most kCheckLongest: a page names few,
// and the first is the usual answer, so that checking them side by side would mostly cost the
// origin requests whose answers go unused. Those that show no media are dropped from the list;
// so are those whose check could not be made (out of time, refused by the guard): an address
// the service could not confirm is not answered as if it were.
Outcome ResolveService::CheckCandidates(Outcome outcome, const Url& page,
                                        const std::string& pageCookies,
                                        Clock::time_point deadline) {
  const std::string form = outcome.found->form;
  std::size_t next = 0;
  std::optional<MediaFacts> facts;
  for (; next < outcome.candidates.size() && Clock::now() < deadline; ++next) {
    const auto until = std::min(deadline, Clock::now() + kCheckLongest);
    facts = CheckCandidate(outcome.candidates[next], page, pageCookies, until);
    if (facts) {
      break;
    }
  }
  if (!facts) {
    if (next < outcome.candidates.size()) {
      return Failed(ResolveError::kTimeout, "The page's media addresses were not checked in time.",
                    "media-check-timeout");
    }
    return Failed(ResolveError::kNoMedia,
                  "No address this page names answered with video or audio.", "media-check-none");
  }
  Candidate& chosen = outcome.candidates[next];
  chosen.facts = std::move(facts);
  if (chosen.media.href != outcome.found->media.href) {
    // The answer is named by the form that found it, not by the one whose address failed.
    outcome.found = Found{chosen.media, chosen.kind, chosen.form.empty() ? form : chosen.form};
  }
  outcome.candidates.erase(outcome.candidates.begin(),
                           outcome.candidates.begin() + static_cast<std::ptrdiff_t>(next));
  return outcome;
}

Outcome ResolveService::Examine(const FetchResult& fetched, Clock::time_point deadline,
                                std::size_t& held, bool& fetchedMedia, NamingPage& namedBy) {
  if (fetched.media) {
    fetchedMedia = true;
    return FoundOutcome(Found{fetched.address, *fetched.media, "direct"});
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
    return FoundOutcome(std::move(*extraction.found), std::move(extraction.candidates),
                        std::move(extraction.details));
  }
  std::size_t followed = 0;
  for (const Url& frame : extraction.frames) {
    if (auto media = FrameAsMedia(frame)) {
      return FoundOutcome(std::move(*media));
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
      fetchedMedia = true;
      return FoundOutcome(Found{inner.address, *inner.media, "iframe"});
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
      namedBy = NamingPage{inner.address, inner.cookies};
      // The page asked for says what its video is, where it says it; else its player's frame.
      return FoundOutcome(
          std::move(*nested.found), std::move(nested.candidates),
          extraction.details.Empty() ? std::move(nested.details) : std::move(extraction.details));
    }
  }
  return noMedia;
}

}  // namespace tolvane::resolver
