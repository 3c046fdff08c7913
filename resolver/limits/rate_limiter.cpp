#include "limits/rate_limiter.h"

#include <algorithm>

namespace tolvane::resolver {
namespace {

constexpr std::size_t kSweepEvery = 1024;

long long Millis(LocalRateLimiter::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

Admission CellRate(const RateRule& rule, long long now, long long& due) {
  if (rule.count == 0) {
    return {};
  }
  const long long interval =
      std::max<long long>(1, rule.period.count() / static_cast<long long>(rule.count));
  const long long tolerance = rule.period.count() - interval;
  const long long start = std::max(due, now);
  const long long allowedFrom = start - tolerance;
  if (now < allowedFrom) {
    const long long wait = allowedFrom - now;
    return Admission{false, std::chrono::seconds(std::max<long long>(1, (wait + 999) / 1000))};
  }
  due = start + interval;
  return {};
}

LocalRateLimiter::LocalRateLimiter(RateRule rule, std::size_t maxClients)
    : rule_(rule), maxClients_(std::max<std::size_t>(1, maxClients)) {}

Admission LocalRateLimiter::Admit(std::string_view client) noexcept {
  return AdmitAt(client, Clock::now());
}

Admission LocalRateLimiter::AdmitAt(std::string_view client, Clock::time_point now) noexcept {
  if (rule_.count == 0) {
    return {};
  }
  std::lock_guard lock(mutex_);
  if (++sinceSweep_ >= kSweepEvery) {
    Sweep(now);
  }
  try {
    auto found = due_.find(std::string(client));
    if (found == due_.end() && due_.size() >= maxClients_) {
      Sweep(now);
    }
    if (found == due_.end() && due_.size() >= maxClients_) {
      long long due = Millis(overflowDue_);
      const auto admission = CellRate(rule_, Millis(now), due);
      overflowDue_ = Clock::time_point(std::chrono::milliseconds(due));
      return admission;
    }
    if (found == due_.end()) {
      found = due_.emplace(std::string(client), now).first;
    }
    long long due = Millis(found->second);
    const auto admission = CellRate(rule_, Millis(now), due);
    found->second = Clock::time_point(std::chrono::milliseconds(due));
    return admission;
  } catch (...) {
    // No memory for one more client: count it with the overflow rather than let it through.
    long long due = Millis(overflowDue_);
    const auto admission = CellRate(rule_, Millis(now), due);
    overflowDue_ = Clock::time_point(std::chrono::milliseconds(due));
    return admission;
  }
}

std::size_t LocalRateLimiter::Clients() const {
  std::lock_guard lock(mutex_);
  return due_.size();
}

void LocalRateLimiter::Sweep(Clock::time_point now) {
  sinceSweep_ = 0;
  std::erase_if(due_, [&](const auto& entry) { return entry.second <= now; });
}

}  // namespace tolvane::resolver
