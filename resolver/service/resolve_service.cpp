#include "service/resolve_service.h"

#include <exception>

namespace tolvane::resolver {
namespace {

Outcome FromFetchError(const FetchResult& fetched) {
  switch (fetched.error) {
    case FetchError::kRefused:
      return Failed(403, "refused", "The page was not fetched: " + fetched.message + ".");
    case FetchError::kTimeout:
      return Failed(504, "timeout", "The page was not fetched: " + fetched.message + ".");
    case FetchError::kNone:
      break;
    case FetchError::kTooLarge:
    case FetchError::kRedirects:
    case FetchError::kHttpStatus:
    case FetchError::kNetwork:
      return Failed(502, "fetch-failed", "The page could not be fetched: " + fetched.message + ".");
  }
  return Failed(502, "fetch-failed", "The page could not be fetched.");
}

bool IsImage(const std::string& contentType) {
  return contentType.rfind("image/", 0) == 0;
}

}  // namespace

const char* CacheUseName(CacheUse use) {
  switch (use) {
    case CacheUse::kHit:
      return "hit";
    case CacheUse::kShared:
      return "shared";
    case CacheUse::kMiss:
      break;
  }
  return "miss";
}

Outcome Failed(int status, std::string error, std::string message) {
  Outcome outcome;
  outcome.status = status;
  outcome.error = std::move(error);
  outcome.message = std::move(message);
  return outcome;
}

ResolveService::ResolveService(ServiceOptions options, std::unique_ptr<Extractor> extractor)
    : options_(std::move(options)),
      extractor_(extractor ? std::move(extractor) : MakeInProcessExtractor()),
      cache_(options_.cacheTtl, options_.cacheEntries) {}

std::size_t ResolveService::Resolutions() const {
  std::lock_guard lock(mutex_);
  return resolutions_;
}

std::optional<Outcome> ResolveService::Cached(const Url& page) {
  return cache_.Find(page.WithoutFragment());
}

Outcome ResolveService::Resolve(const Url& page, CacheUse* use) {
  const std::string key = page.WithoutFragment();
  *use = CacheUse::kMiss;
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mutex_);
    if (auto cached = cache_.Find(key)) {
      *use = CacheUse::kHit;
      return *cached;
    }
    if (const auto found = flights_.find(key); found != flights_.end()) {
      // Another request fetches this page right now: wait for its answer.
      *use = CacheUse::kShared;
      flight = found->second;
      changed_.wait(lock, [&] { return flight->done; });
      return flight->outcome;
    }
    flight = std::make_shared<Flight>();
    flights_.emplace(key, flight);
    ++resolutions_;
    // The bound on upstream work: later pages wait for a free slot.
    changed_.wait(lock, [&] { return running_ < options_.maxFetches; });
    ++running_;
  }
  Outcome outcome;
  try {
    outcome = ResolveUpstream(page);
  } catch (const std::exception&) {
    outcome = Failed(502, "fetch-failed", "The page could not be examined.");
  }
  if (outcome.status == 200 || outcome.status == 422) {
    cache_.Store(key, outcome);
  }
  {
    std::lock_guard lock(mutex_);
    --running_;
    flight->done = true;
    flight->outcome = outcome;
    flights_.erase(key);
  }
  changed_.notify_all();
  return outcome;
}

Outcome ResolveService::ResolveUpstream(const Url& page) {
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  const FetchResult fetched = Fetch(page, options_.fetch, deadline);
  if (fetched.error != FetchError::kNone) {
    return FromFetchError(fetched);
  }
  return Examine(fetched, deadline);
}

Outcome ResolveService::Examine(const FetchResult& fetched,
                                std::chrono::steady_clock::time_point deadline) {
  Outcome outcome;
  if (fetched.media) {
    outcome.found = Found{fetched.address, *fetched.media, "direct"};
    return outcome;
  }
  const Outcome noMedia =
      Failed(422, "no-media", "No video or audio address was found on this page.");
  if (IsImage(fetched.contentType)) {
    return noMedia;
  }
  ExtractResult parsed =
      extractor_->Extract(fetched.body, fetched.contentType, fetched.address, deadline);
  if (parsed.error == ExtractError::kTimeout) {
    return Failed(504, "timeout", "The page could not be examined in time.");
  }
  if (parsed.error != ExtractError::kNone) {
    return Failed(502, "fetch-failed", "The page could not be examined.");
  }
  Extraction extraction = std::move(parsed.extraction);
  if (extraction.found) {
    outcome.found = std::move(extraction.found);
    return outcome;
  }
  std::size_t followed = 0;
  for (const Url& frame : extraction.frames) {
    if (auto media = FrameAsMedia(frame)) {
      outcome.found = std::move(media);
      return outcome;
    }
    if (followed++ >= options_.maxFrames) {
      break;
    }
    // A frame that cannot be fetched (refused, failed) is passed over: the page may have more.
    const FetchResult inner = Fetch(frame, options_.fetch, deadline);
    if (inner.error == FetchError::kTimeout) {
      return FromFetchError(inner);
    }
    if (inner.error != FetchError::kNone) {
      continue;
    }
    if (inner.media) {
      outcome.found = Found{inner.address, *inner.media, "iframe"};
      return outcome;
    }
    if (IsImage(inner.contentType)) {
      continue;
    }
    ExtractResult innerParsed =
        extractor_->Extract(inner.body, inner.contentType, inner.address, deadline);
    if (innerParsed.error == ExtractError::kTimeout) {
      return Failed(504, "timeout", "The page could not be examined in time.");
    }
    Extraction& nested = innerParsed.extraction;
    if (nested.found) {
      nested.found->form = "iframe+" + nested.found->form;
      outcome.found = std::move(nested.found);
      return outcome;
    }
  }
  return noMedia;
}

}  // namespace tolvane::resolver
