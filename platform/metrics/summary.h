#pragma once

// Summary: the sum and count of observations, such as request sizes. This
// summary keeps no quantiles. SummaryVec: a family of summaries told apart
// by label values. Observing is two lock-free atomic additions; safe for
// concurrent use.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/counter.h"

namespace platform::metrics {

class Summary {
 public:
  void Observe(double v);
  // Fills the count and sum of m.
  void Write(Metric& m) const;

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

class SummaryVec final : public internal::MetricVec<Summary> {
 public:
  SummaryVec(Opts opts, std::vector<std::string> label_names);
};

// A summary family; invalid names stop the process.
std::shared_ptr<SummaryVec> NewSummaryVec(Opts opts, std::vector<std::string> label_names);

}  // namespace platform::metrics
