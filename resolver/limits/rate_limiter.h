// How much uncached work one client may ask for: N resolutions a period (a minute in the
// service), as a generic cell rate: a client may spend all N at once, and then one more slot
// frees every period/N. Each client costs one time stamp, however many it asks for.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvane::resolver {

struct RateRule {
  std::size_t count = 60;  ///< resolutions a period; 0: no limit
  std::chrono::milliseconds period{60000};
};

struct Admission {
  bool allowed = true;
  /// When refused: whole seconds until a slot frees (at least 1), for Retry-After.
  std::chrono::seconds retryAfter{0};
};

/// Counts one client's uncached work against its rule.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  /// Takes one slot for `client` (a RateKey) if one is free. Thread-safe; never throws.
  virtual Admission Admit(std::string_view client) noexcept = 0;
};

/// A RateLimiter of this process alone.
class LocalRateLimiter final : public RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  /// At most `maxClients` clients are told apart at once; when more are inside their period
  /// at the same time, the newcomers share one slot count (so a flood of addresses can neither
  /// grow the table nor escape the limit).
  explicit LocalRateLimiter(RateRule rule, std::size_t maxClients = 65536);

  Admission Admit(std::string_view client) noexcept override;
  Admission AdmitAt(std::string_view client, Clock::time_point now) noexcept;

  /// Clients held (inside their period).
  [[nodiscard]] std::size_t Clients() const;

 private:
  void Sweep(Clock::time_point now);

  const RateRule rule_;
  const std::size_t maxClients_;
  mutable std::mutex mutex_;
  // The theoretical arrival time of each client's next resolution; a client whose time has
  // passed is as good as new and is swept out.
  std::unordered_map<std::string, Clock::time_point> due_;
  Clock::time_point overflowDue_{};
  std::size_t sinceSweep_ = 0;
};

/// The cell rate decision for one arrival at `now` given the client's due time `due`
/// (`now` or earlier for a fresh client); on admission `due` moves on by one interval.
/// Shared by the local limiter and the Redis script's tests. Times in milliseconds.
Admission CellRate(const RateRule& rule, long long now, long long& due);

}  // namespace tolvane::resolver
