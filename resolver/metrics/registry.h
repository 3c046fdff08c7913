// Counters, gauges and histograms with labels, rendered in the Prometheus text exposition
// format 0.0.4. Registration and the first use of a label set take a lock; after that a
// metric is a reference the caller keeps, and counting is one relaxed atomic add.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::resolver::metrics {

/// The content type of Registry::Render's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Counter {
 public:
  void Inc(std::uint64_t by = 1) noexcept { value_.fetch_add(by, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t Value() const noexcept {
    return value_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double value) noexcept { value_.store(value, std::memory_order_relaxed); }
  void Add(double by) noexcept { value_.fetch_add(by, std::memory_order_relaxed); }
  [[nodiscard]] double Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  /// `bounds`: the upper bounds of the buckets, ascending; +Inf is implied.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double value) noexcept;

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  ///< one per bound, then +Inf (== count)
    double sum = 0;
  };
  [[nodiscard]] Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, +Inf last
  std::atomic<double> sum_{0};
};

/// Upper bounds for durations in seconds, 5 ms to 60 s.
std::vector<double> DurationBuckets();

/// One metric name with its label names; each set of label values is one series.
template <typename Metric>
class Family {
 public:
  /// The series for `values`, one per label name, made on first use. Label values must come
  /// from a small fixed set (routes, statuses): each distinct set is kept for the process's
  /// life. Throws std::invalid_argument for the wrong number of values.
  Metric& With(std::initializer_list<std::string_view> values);
  Metric& With(const std::vector<std::string>& values);

 private:
  friend class Registry;
  Family(std::string name, std::string help, std::vector<std::string> labels,
         std::vector<double> bounds)
      : name_(std::move(name)),
        help_(std::move(help)),
        labels_(std::move(labels)),
        bounds_(std::move(bounds)) {}

  const std::string name_;
  const std::string help_;
  const std::vector<std::string> labels_;
  const std::vector<double> bounds_;  // histograms only
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<Metric>> series_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /// Throw std::invalid_argument for a name or label name the format does not allow, a name
  /// registered twice, or histogram bounds that do not ascend. A counter's name ends in
  /// "_total".
  Family<Counter>& AddCounter(std::string name, std::string help,
                              std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help,
                                  std::vector<std::string> labels, std::vector<double> bounds);

  /// A label every series carries, first among its labels (the instance that counted, so that
  /// series read through a load balancer can be told apart). Its name must not be one of a
  /// family's own. Throws std::invalid_argument for a name the format does not allow.
  void SetConstantLabel(const std::string& name, std::string_view value);

  /// Every family in the order registered, each series in label order; a family without a
  /// series yet shows only its HELP and TYPE lines.
  [[nodiscard]] std::string Render() const;

 private:
  void Claim(const std::string& name, const std::vector<std::string>& labels);

  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<Family<Counter>>> counters_;
  std::vector<std::unique_ptr<Family<Gauge>>> gauges_;
  std::vector<std::unique_ptr<Family<Histogram>>> histograms_;
  struct Entry {
    char type;  // 'c', 'g', 'h'
    std::size_t index;
  };
  std::vector<Entry> order_;
  std::string constant_;  // rendered: name="value"
};

}  // namespace tolvane::resolver::metrics
