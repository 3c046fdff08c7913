// The metrics registry's text, read back by a strict parser of the exposition format 0.0.4:
// every line is a comment of the two known kinds or a sample of a declared family, label
// values are escaped, histograms are cumulative and end in +Inf == _count.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "metrics/registry.h"
#include "metrics/resolver_metrics.h"

namespace tolvane::testing {
namespace {

using namespace resolver::metrics;

// Fills registries with known counts, renders them and reads the text back through Parse, which
// throws on the first breach of the format. Parse goes line by line, using FamilyOf to tie each
// sample to its declared family and ParseValue to read numbers, then checks every histogram as a
// whole. The result is an Exposition of Sample entries, which the tests query by name and exact
// label set. Label values stay in their escaped form throughout, so expected values must be
// written escaped too.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Samples stay in the order of the text, which the histogram check in Parse relies on to see
// whether the bounds ascend.
struct Exposition {
  std::map<std::string, std::string> types;  // family -> counter|gauge|histogram
  std::map<std::string, std::string> helps;
  std::vector<Sample> samples;

  [[nodiscard]] double Value(const std::string& name,
                             const std::map<std::string, std::string>& labels = {}) const {
    for (const auto& sample : samples) {
      // The whole label set must match: asking for a request count by route alone finds nothing
      // when the sample also has a status.
      if (sample.name == name && sample.labels == labels) {
        return sample.value;
      }
    }
    // A missing series throws rather than reading as 0, so a test that expects 0 also proves that
    // the series is written.
    throw std::runtime_error("no sample " + name);
  }
};

// Never returns, despite its return type, so callers can go on as if the check had passed.
std::string Fail(const std::string& line, const std::string& why) {
  throw std::runtime_error(why + ": " + line);
}

double ParseValue(const std::string& text, const std::string& line) {
  if (text == "+Inf") {
    return INFINITY;
  }
  if (text == "-Inf") {
    return -INFINITY;
  }
  if (text == "NaN") {
    return NAN;
  }
  // Checked before std::stod, which would accept leading blanks and hex numbers, and would read
  // 12x as 12.
  static const std::regex number(R"(-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?)");
  if (!std::regex_match(text, number)) {
    Fail(line, "bad value");
  }
  return std::stod(text);
}

// The family a sample belongs to: its own name, or a histogram's name without its suffix.
std::string FamilyOf(const std::string& name, const Exposition& exposition) {
  // The full name is tried first, so a family whose own name ends in _count is not mistaken for
  // part of a histogram.
  if (exposition.types.count(name) != 0) {
    return name;
  }
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s(suffix);
    if (name.size() > s.size() && name.ends_with(s)) {
      const auto base = name.substr(0, name.size() - s.size());
      const auto type = exposition.types.find(base);
      // The suffixes count only for a declared histogram; a gauge x does not make x_sum a valid
      // sample.
      if (type != exposition.types.end() && type->second == "histogram") {
        return base;
      }
    }
  }
  // Empty means that no declared family fits.
  return {};
}

Exposition Parse(const std::string& text) {
  Exposition exposition;
  if (!text.empty() && text.back() != '\n') {
    Fail(text, "the text must end in a line feed");
  }
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
  static const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+))");
  // Inside a value a quote, backslash or line feed may appear only in escaped form. The backslash
  // before the closing quote changes nothing in the pattern, but without it the bracket and quote
  // together would end the raw string.
  static const std::regex label(R"(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)\"(,|$))");
  std::istringstream lines(text);
  std::string line;
  std::string current;  // the family whose samples may follow
  while (std::getline(lines, line)) {
    std::smatch m;
    if (line.starts_with("#")) {
      if (std::regex_match(line, m, help)) {
        if (exposition.helps.count(m[1]) != 0) {
          Fail(line, "HELP twice");
        }
        exposition.helps[m[1]] = m[2];
      } else if (std::regex_match(line, m, type)) {
        if (exposition.types.count(m[1]) != 0) {
          Fail(line, "TYPE twice");
        }
        exposition.types[m[1]] = m[2];
        // Only TYPE opens a block, so a sample that follows nothing but a HELP line is refused.
        current = m[1];
      } else {
        Fail(line, "unknown comment");
      }
      continue;
    }
    if (!std::regex_match(line, m, sample)) {
      Fail(line, "not a sample");
    }
    Sample s;
    s.name = m[1];
    // Before the first TYPE both names are empty and would compare equal, hence the second test.
    if (FamilyOf(s.name, exposition) != current || current.empty()) {
      Fail(line, "a sample outside its family's block");
    }
    // Empty when the sample has no braces, and the loop is then skipped.
    std::string labels = m[3];
    while (!labels.empty()) {
      std::smatch l;
      // The search may match further on, so position 0 is required: junk before a label would
      // otherwise be skipped unseen.
      if (!std::regex_search(labels, l, label) || l.position(0) != 0) {
        Fail(line, "bad labels");
      }
      if (!s.labels.emplace(l[1], l[2]).second) {
        Fail(line, "label twice");
      }
      // Drops the label just read along with its comma. The match points into this string, so it
      // is used up before the string is replaced.
      labels = labels.substr(static_cast<std::size_t>(l.length(0)));
    }
    s.value = ParseValue(m[4], line);
    // Written as a negation so that NaN is refused as well.
    if (exposition.types[current] == "counter" && !(s.value >= 0)) {
      Fail(line, "a counter below zero");
    }
    exposition.samples.push_back(std::move(s));
  }
  // Histograms: ascending bounds, cumulative counts, +Inf last and equal to _count.
  for (const auto& [name, kind] : exposition.types) {
    if (kind != "histogram") {
      continue;
    }
    // Keyed by the labels without le, so each label set of a histogram is checked as its own run
    // of buckets.
    std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> series;
    for (const auto& s : exposition.samples) {
      if (s.name == name + "_bucket") {
        auto labels = s.labels;
        // A bucket without le makes at() throw, which also fails the parse.
        const auto le = labels.at("le");
        labels.erase("le");
        series[labels].emplace_back(ParseValue(le, name), s.value);
      }
    }
    for (const auto& [labels, buckets] : series) {
      for (std::size_t i = 1; i < buckets.size(); ++i) {
        // The counts are cumulative, so an equal count is fine but a lower one is not. Two equal
        // bounds are refused.
        if (!(buckets[i].first > buckets[i - 1].first) ||
            buckets[i].second < buckets[i - 1].second) {
          Fail(name, "buckets not ascending and cumulative");
        }
      }
      // Value throws if the _count sample is missing, and the lookup of _sum below does the same
      // for the sum.
      if (buckets.empty() || !std::isinf(buckets.back().first) ||
          buckets.back().second != exposition.Value(name + "_count", labels)) {
        Fail(name, "+Inf bucket missing or not the count");
      }
      (void)exposition.Value(name + "_sum", labels);
    }
  }
  return exposition;
}

TEST(MetricsTest, ExpositionParsesAndCountsWhatWasCounted) {
  ResolverMetrics metrics;
  for (int i = 0; i < 7; ++i) {
    metrics.CountRequest("/resolve", 200);
  }
  metrics.CountRequest("/resolve", 429);
  metrics.CountRequest("/api/resolve", 502);
  metrics.CountRequest("/wp-login.php", 404);  // routes outside the fixed set are one series
  metrics.CountRequest("/.env", 404);
  metrics.CountHit(CacheLevel::kMemory);
  metrics.CountHit(CacheLevel::kMemory);
  metrics.CountHit(CacheLevel::kRedis);
  metrics.CountMiss();
  metrics.CountSharedWait(WaitScope::kCluster);
  metrics.CountRateLimited();
  // Sorted into cumulative buckets: 0.003 is within 0.005, which gives 1; both 0.2 are within
  // 0.25, which gives 3; 7 is within 60, which gives 4; 120 is only in +Inf, which gives 5. The
  // sum is 127.403.
  for (const double seconds : {0.003, 0.2, 0.2, 7.0, 120.0}) {
    metrics.fetchSeconds.Observe(seconds);
  }
  metrics.inFlight.Add(3);
  metrics.inFlight.Add(-1);
  metrics.queued.Set(5);
  metrics.redisUp.Set(1);

  const auto text = metrics.Render();
  const auto exposition = Parse(text);
  EXPECT_EQ(exposition.Value("tolvane_resolver_requests_total",
                             {{"route", "/resolve"}, {"status", "200"}}),
            7);
  EXPECT_EQ(exposition.Value("tolvane_resolver_requests_total",
                             {{"route", "/resolve"}, {"status", "429"}}),
            1);
  EXPECT_EQ(exposition.Value("tolvane_resolver_requests_total",
                             {{"route", "/api/resolve"}, {"status", "502"}}),
            1);
  EXPECT_EQ(
      exposition.Value("tolvane_resolver_requests_total", {{"route", "other"}, {"status", "404"}}),
      2);
  EXPECT_EQ(exposition.Value("tolvane_resolver_cache_hits_total", {{"level", "memory"}}), 2);
  EXPECT_EQ(exposition.Value("tolvane_resolver_cache_hits_total", {{"level", "redis"}}), 1);
  EXPECT_EQ(exposition.Value("tolvane_resolver_cache_misses_total"), 1);
  EXPECT_EQ(exposition.Value("tolvane_resolver_shared_waits_total", {{"scope", "cluster"}}), 1);
  // Nothing was counted for this scope, yet its series must be present with 0.
  EXPECT_EQ(exposition.Value("tolvane_resolver_shared_waits_total", {{"scope", "instance"}}), 0);
  EXPECT_EQ(exposition.Value("tolvane_resolver_rate_limited_total"), 1);
  EXPECT_EQ(exposition.Value("tolvane_resolver_upstream_fetch_seconds_count"), 5);
  EXPECT_DOUBLE_EQ(exposition.Value("tolvane_resolver_upstream_fetch_seconds_sum"), 127.403);
  EXPECT_EQ(exposition.Value("tolvane_resolver_upstream_fetch_seconds_bucket", {{"le", "0.005"}}),
            1);
  EXPECT_EQ(exposition.Value("tolvane_resolver_upstream_fetch_seconds_bucket", {{"le", "0.25"}}),
            3);
  EXPECT_EQ(exposition.Value("tolvane_resolver_upstream_fetch_seconds_bucket", {{"le", "60"}}), 4);
  // A histogram that was never observed is still written, with a count of 0.
  EXPECT_EQ(exposition.Value("tolvane_resolver_render_seconds_count"), 0);
  EXPECT_EQ(exposition.Value("tolvane_resolver_in_flight"), 2);
  EXPECT_EQ(exposition.Value("tolvane_resolver_queued"), 5);
  EXPECT_EQ(exposition.Value("tolvane_resolver_redis_up"), 1);
  for (const auto& [name, kind] : exposition.types) {
    EXPECT_EQ(exposition.helps.count(name), 1u) << name;
  }
}

// Read through a load balancer, each series says which instance counted it.
TEST(MetricsTest, EverySeriesCarriesTheInstanceLabel) {
  // The value given, and as the exposition writes it (this parser keeps the escapes).
  const std::pair<std::string, std::string> rows[] = {
      {"127.0.0.1:8721", "127.0.0.1:8721"},
      {"odd \"name\" \\ here", "odd \\\"name\\\" \\\\ here"},
  };
  for (const auto& [given, instance] : rows) {
    SCOPED_TRACE(given);
    ResolverMetrics metrics(given);
    metrics.CountRequest("/resolve", 200);
    metrics.CountHit(CacheLevel::kRedis);
    metrics.fetchSeconds.Observe(0.2);
    const auto exposition = Parse(metrics.Render());
    ASSERT_FALSE(exposition.samples.empty());
    // This covers the bucket, sum and count samples of histograms too, not just the counters.
    for (const auto& sample : exposition.samples) {
      ASSERT_EQ(sample.labels.count("instance"), 1u) << sample.name;
      EXPECT_EQ(sample.labels.at("instance"), instance) << sample.name;
    }
    EXPECT_EQ(exposition.Value("tolvane_resolver_requests_total",
                               {{"instance", instance}, {"route", "/resolve"}, {"status", "200"}}),
              1);
    EXPECT_EQ(exposition.Value("tolvane_resolver_upstream_fetch_seconds_bucket",
                               {{"instance", instance}, {"le", "0.25"}}),
              1);
  }
  // le names the bucket bound in histograms, so a constant label of that name would clash with it.
  EXPECT_THROW(Registry().SetConstantLabel("le", "x"), std::invalid_argument);
}

TEST(MetricsTest, EscapesLabelValuesAndHelpAndCountsExactlyUnderContention) {
  Registry registry;
  auto& family = registry.AddCounter("odd_total", "Help with \\ and\nline.", {"what"});
  // The value holds a quote, a backslash and a real line feed, the three characters that must be
  // escaped in a label value.
  family.With({"quote \" back \\ line \n end"}).Inc(2);
  // The reference is used after another family is added below, so the registry must not move its
  // counters when it grows.
  auto& counter = registry.AddCounter("hot_total", "Counted by many threads.").With({});
  auto& histogram =
      registry.AddHistogram("hot_seconds", "Observed by many threads.", {}, {0.5, 1}).With({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        counter.Inc();
        // Half of the observations fall within the 0.5 bound; 2.0 lies above the last bound, 1,
        // and so counts only in +Inf.
        histogram.Observe(i % 2 == 0 ? 0.25 : 2.0);
      }
    });
  }
  std::string during;
  for (int i = 0; i < 20; ++i) {
    // Parse demands that +Inf equals _count, so a histogram rendered halfway through an update
    // would throw here.
    during = registry.Render();
    (void)Parse(during);  // consistent while counting goes on
  }
  for (auto& thread : threads) {
    // The exact totals hold only once all threads are done, so the final text is rendered after
    // the joins.
    thread.join();
  }
  const auto text = registry.Render();
  EXPECT_NE(text.find(R"(odd_total{what="quote \" back \\ line \n end"} 2)"), std::string::npos);
  // Help text escapes the backslash and the line feed; a raw line feed would split the comment
  // into two lines.
  EXPECT_NE(text.find("# HELP odd_total Help with \\\\ and\\nline.\n"), std::string::npos);
  const auto exposition = Parse(text);
  // 8 threads of 20000 rounds make 160000, and every second round observes 0.25, which makes
  // 80000.
  EXPECT_EQ(exposition.Value("hot_total"), 160000);
  EXPECT_EQ(exposition.Value("hot_seconds_bucket", {{"le", "0.5"}}), 80000);
  EXPECT_EQ(exposition.Value("hot_seconds_bucket", {{"le", "+Inf"}}), 160000);
  // 20000 + 160000 = 180000. Both observed values are exact in binary, so the order in which the
  // threads add them does not change the sum.
  EXPECT_DOUBLE_EQ(exposition.Value("hot_seconds_sum"), 80000 * 0.25 + 80000 * 2.0);
}

TEST(MetricsTest, RefusesWhatTheFormatCannotCarry) {
  Registry registry;
  registry.AddGauge("taken", "x");
  EXPECT_THROW(registry.AddGauge("taken", "x"), std::invalid_argument);
  // A counter's name must end in _total.
  EXPECT_THROW(registry.AddCounter("requests", "no _total"), std::invalid_argument);
  EXPECT_THROW(registry.AddGauge("9lives", "x"), std::invalid_argument);
  EXPECT_THROW(registry.AddGauge("bad-name", "x"), std::invalid_argument);
  EXPECT_THROW(registry.AddGauge("g1", "x", {"__reserved"}), std::invalid_argument);
  EXPECT_THROW(registry.AddGauge("g2", "x", {"le"}), std::invalid_argument);
  // A colon is allowed in a metric name but not in a label name.
  EXPECT_THROW(registry.AddGauge("g3", "x", {"a:b"}), std::invalid_argument);
  EXPECT_THROW(registry.AddHistogram("h1", "x", {}, {}), std::invalid_argument);
  EXPECT_THROW(registry.AddHistogram("h2", "x", {}, {1, 0.5}), std::invalid_argument);
  // The registry writes the +Inf bucket itself, so the bounds given must be finite as well as
  // ascending.
  EXPECT_THROW(registry.AddHistogram("h3", "x", {}, {1, INFINITY}), std::invalid_argument);
  auto& labelled = registry.AddGauge("g4", "x", {"a", "b"});
  // With needs exactly one value for each declared label.
  EXPECT_THROW(labelled.With({"only one"}), std::invalid_argument);
  // The refused calls must leave nothing behind that breaks the text.
  EXPECT_NO_THROW(Parse(registry.Render()));
}

}  // namespace
}  // namespace tolvane::testing
