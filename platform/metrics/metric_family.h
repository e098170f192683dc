#pragma once

// The data model of a scrape: what collectors produce and what the
// exposition formats encode. Plain values; a gathered snapshot owns its data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::metrics {

// One label: a name and its value.
struct Label {
  std::string name;
  std::string value;
  bool operator==(const Label&) const = default;
};

// An ordered list of labels. Metrics and exemplars carry them; a gathered
// metric's labels are sorted by name.
using Labels = std::vector<Label>;

// A sample of an observation that a counter increment or a histogram bucket
// refers to, such as the trace of the request that was counted.
struct Exemplar {
  Labels labels;
  double value = 0;
  double timestamp = 0;  // seconds since the Unix epoch
};

enum class MetricType {
  kCounter,    // a value that only goes up
  kGauge,      // a value that goes up and down
  kSummary,    // a sum and a count of observations (no quantiles)
  kHistogram,  // observations counted into cumulative buckets, with sum and count
  kUntyped,    // a value of unknown kind
};

struct Bucket {
  double upper_bound = 0;
  std::uint64_t cumulative_count = 0;
  std::optional<Exemplar> exemplar;
};

// One series of a family: its labels and its value(s) by the family's type.
struct Metric {
  Labels labels;
  double value = 0;                   // counter, gauge, untyped
  std::optional<Exemplar> exemplar;   // counter
  std::uint64_t sample_count = 0;     // summary, histogram
  double sample_sum = 0;              // summary, histogram
  std::vector<Bucket> buckets;        // histogram, finite bounds ascending
  std::optional<Exemplar> inf_exemplar;  // histogram: the exemplar of the +Inf bucket
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

}  // namespace platform::metrics
