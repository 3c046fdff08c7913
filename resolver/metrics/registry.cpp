/*
 * Keeps families of counters, gauges and histograms by name and writes them out as Prometheus
 * text. A caller registers a family, asks it for the series of a label set through With, and
 * counts on the returned reference without a lock, while Render reads the same atomics. The
 * registry's mutex guards the lists of families and the constant label; each family's mutex guards
 * its map of series. Render takes the registry's mutex first and then a family's, and With takes
 * just the family's, so the two cannot deadlock.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace tolvane::resolver::metrics {
namespace {

// Spells out the ASCII ranges, so the locale has no say. A digit may follow but not lead: "p99"
// passes, "9p" does not. Colons are accepted in metric names, not in label names.
bool ValidName(std::string_view name, bool colons) {
  const auto head = [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colons && c == ':');
  };
  if (name.empty() || !head(name.front())) {
    return false;
  }
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

// to_chars without a precision writes the shortest text that reads back as the same double, so
// 0.005 stays "0.005". NaN and the infinities are handled first because the format spells them its
// own way.
void AppendNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
  }
}

void AppendNumber(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Label values escape backslash, double quote and line feed; HELP texts backslash and line
// feed.
void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// `constant`: the labels every series carries, rendered already ("instance=\"a\""), or empty.
void AppendLabels(std::string& out, std::string_view constant,
                  const std::vector<std::string>& names, const std::vector<std::string>& values,
                  std::string_view extraName = {}, std::string_view extraValue = {}) {
  if (constant.empty() && names.empty() && extraName.empty()) {
    return;
  }
  out += '{';
  out += constant;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0 || !constant.empty()) {
      out += ',';
    }
    out += names[i];
    out += "=\"";
    AppendEscaped(out, values[i], true);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!names.empty() || !constant.empty()) {
      out += ',';
    }
    out += extraName;
    out += "=\"";
    // Goes in unescaped: the one caller that passes it gives a number from AppendNumber, which has
    // nothing to escape.
    out += extraValue;
    out += '"';
  }
  out += '}';
}

void AppendHeader(std::string& out, const std::string& name, const std::string& help,
                  std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

template <typename Metric>
std::unique_ptr<Metric> Make(const std::vector<double>& bounds) {
  if constexpr (std::is_same_v<Metric, Histogram>) {
    return std::make_unique<Histogram>(bounds);
  } else {
    (void)bounds;
    return std::make_unique<Metric>();
  }
}

}  // namespace

// bounds_ is declared before counts_, so it is already filled when its size is read here; the
// parameter has been moved from by then. The extra slot counts values above the last bound.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double value) noexcept {
  // lower_bound finds the first bound not less than value, so a value equal to a bound falls in
  // that bound's bucket, as "le" demands. With bounds {0.1, 0.5}, 0.1 goes to slot 0, 0.3 to slot
  // 1 and 2 to slot 2, the +Inf one.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Turns the counts per bucket into running totals: 2, 1, 4 become 2, 3, 7. No lock is held, so an
// Observe at work meanwhile may show in a bucket and not yet in the sum.
Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  snapshot.bounds = bounds_;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(total);
  }
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

std::vector<double> DurationBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

template <typename Metric>
Metric& Family<Metric>::With(std::initializer_list<std::string_view> values) {
  return With(std::vector<std::string>(values.begin(), values.end()));
}

template <typename Metric>
Metric& Family<Metric>::With(const std::vector<std::string>& values) {
  if (values.size() != labels_.size()) {
    throw std::invalid_argument("metric " + name_ + " takes " + std::to_string(labels_.size()) +
                                " label values");
  }
  std::lock_guard lock(mutex_);
  // The map owns the metric through a pointer and nothing erases entries, so the reference handed
  // out stays good as other series are added.
  auto& slot = series_[values];
  if (!slot) {
    slot = Make<Metric>(bounds_);
  }
  return *slot;
}

// With is defined in this source file, so other files can link just the types instantiated here; a
// new metric type needs its own line.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// The caller holds mutex_. The name is recorded after the last check, so a refused one stays free.
// One list serves all three kinds: a gauge cannot take a counter's name.
void Registry::Claim(const std::string& name, const std::vector<std::string>& labels) {
  if (!ValidName(name, true)) {
    throw std::invalid_argument("not a metric name: " + name);
  }
  for (const auto& label : labels) {
    // Render adds "le" to histogram buckets itself, and Prometheus reserves the leading "__" for
    // internal use.
    if (!ValidName(label, false) || label.starts_with("__") || label == "le") {
      throw std::invalid_argument("not a label name: " + label);
    }
  }
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
    throw std::invalid_argument("metric registered twice: " + name);
  }
  names_.push_back(name);
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help,
                                      std::vector<std::string> labels) {
  std::lock_guard lock(mutex_);
  if (!name.ends_with("_total")) {
    throw std::invalid_argument("a counter's name ends in _total: " + name);
  }
  Claim(name, labels);
  counters_.emplace_back(
      new Family<Counter>(std::move(name), std::move(help), std::move(labels), {}));
  order_.push_back({'c', counters_.size() - 1});
  return *counters_.back();
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help,
                                  std::vector<std::string> labels) {
  std::lock_guard lock(mutex_);
  Claim(name, labels);
  gauges_.emplace_back(new Family<Gauge>(std::move(name), std::move(help), std::move(labels), {}));
  order_.push_back({'g', gauges_.size() - 1});
  return *gauges_.back();
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help,
                                          std::vector<std::string> labels,
                                          std::vector<double> bounds) {
  std::lock_guard lock(mutex_);
  // Once sorted, equal bounds are neighbours, so adjacent_find catches {1, 1, 2}. Infinity is
  // refused because Render adds the +Inf bucket itself.
  if (bounds.empty() || !std::is_sorted(bounds.begin(), bounds.end()) ||
      std::adjacent_find(bounds.begin(), bounds.end()) != bounds.end() ||
      !std::all_of(bounds.begin(), bounds.end(), [](double b) { return std::isfinite(b); })) {
    throw std::invalid_argument("histogram bounds must be finite and ascend: " + name);
  }
  Claim(name, labels);
  histograms_.emplace_back(new Family<Histogram>(std::move(name), std::move(help),
                                                 std::move(labels), std::move(bounds)));
  order_.push_back({'h', histograms_.size() - 1});
  return *histograms_.back();
}

void Registry::SetConstantLabel(const std::string& name, std::string_view value) {
  if (!ValidName(name, false) || name.starts_with("__") || name == "le") {
    throw std::invalid_argument("metric label name " + name + " is not allowed");
  }
  std::lock_guard lock(mutex_);
  // Rendered and escaped once here, so AppendLabels can paste it in as it is. A second call
  // replaces the first label.
  constant_ = name + "=\"";
  AppendEscaped(constant_, value, true);
  constant_ += '"';
}

std::string Registry::Render() const {
  std::string out;
  std::lock_guard lock(mutex_);
  // Counters and gauges are one sample a series.
  const std::string_view constant = constant_;
  const auto appendSimple = [&out, constant](const auto& family, const char* type) {
    AppendHeader(out, family.name_, family.help_, type);
    std::lock_guard seriesLock(family.mutex_);
    for (const auto& [values, metric] : family.series_) {
      out += family.name_;
      AppendLabels(out, constant, family.labels_, values);
      out += ' ';
      AppendNumber(out, metric->Value());
      out += '\n';
    }
  };
  for (const auto& entry : order_) {
    if (entry.type == 'c') {
      appendSimple(*counters_[entry.index], "counter");
    } else if (entry.type == 'g') {
      appendSimple(*gauges_[entry.index], "gauge");
    } else {
      const auto& family = *histograms_[entry.index];
      AppendHeader(out, family.name_, family.help_, "histogram");
      std::lock_guard seriesLock(family.mutex_);
      for (const auto& [values, histogram] : family.series_) {
        // One snapshot serves all lines of the series, so the +Inf bucket and _count agree even
        // while new values come in.
        const auto snapshot = histogram->Read();
        for (std::size_t i = 0; i < snapshot.cumulative.size(); ++i) {
          std::string bound;
          AppendNumber(bound, i < snapshot.bounds.size() ? snapshot.bounds[i]
                                                         : std::numeric_limits<double>::infinity());
          out += family.name_;
          out += "_bucket";
          AppendLabels(out, constant, family.labels_, values, "le", bound);
          out += ' ';
          AppendNumber(out, snapshot.cumulative[i]);
          out += '\n';
        }
        out += family.name_;
        out += "_sum";
        AppendLabels(out, constant, family.labels_, values);
        out += ' ';
        AppendNumber(out, snapshot.sum);
        out += '\n';
        out += family.name_;
        out += "_count";
        AppendLabels(out, constant, family.labels_, values);
        out += ' ';
        AppendNumber(out, snapshot.cumulative.back());
        out += '\n';
      }
    }
  }
  return out;
}

}  // namespace tolvane::resolver::metrics
