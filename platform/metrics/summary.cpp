/*
 * Keeps a running count and sum in two atomics and copies them into a metric at collection.
 */
#include "platform/metrics/summary.h"

namespace platform::metrics {

void Summary::Observe(double v) {
  // Count and sum are updated separately, so a Write in between can see the new count with the old
  // sum. Observing 3 and then 5 ends at count 2 and sum 8.
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

void Summary::Write(Metric& m) const {
  m.sample_count = count_.load(std::memory_order_relaxed);
  m.sample_sum = sum_.load(std::memory_order_relaxed);
}

SummaryVec::SummaryVec(Opts opts, std::vector<std::string> label_names)
    : MetricVec({.name = std::move(opts.name),
                 .help = std::move(opts.help),
                 .type = MetricType::kSummary,
                 .const_labels = std::move(opts.const_labels),
                 .label_names = std::move(label_names)},
                [] { return std::make_unique<Summary>(); }) {}

std::shared_ptr<SummaryVec> NewSummaryVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<SummaryVec>(std::move(opts), std::move(label_names));
}

}  // namespace platform::metrics
