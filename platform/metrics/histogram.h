#pragma once

// Histogram: observations (such as latencies) counted into buckets by upper
// bound, with their sum and count. HistogramVec: a family of histograms told
// apart by label values. Each bucket keeps the exemplar of its latest
// observation that came with one.
//
// Observing is one bucket search and lock-free atomic additions; safe for
// concurrent use. A scrape reads the buckets while they are updated, so the
// sum may lag the count by the observations in flight; the count is always
// the total of the buckets.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/counter.h"

namespace platform::metrics {

struct HistogramOpts {
  std::string name;
  std::string help;
  Labels const_labels;
  // Upper bounds, strictly ascending; the +Inf bucket is implicit.
  std::vector<double> buckets = DefBuckets();

  static std::vector<double> DefBuckets() {
    return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
  }
};

// count bounds: start, start*factor, start*factor*factor, ... computed by
// repeated multiplication in double precision.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

class Histogram {
 public:
  // bounds must outlive the histogram.
  explicit Histogram(const std::vector<double>& bounds);

  void Observe(double v);
  // Observes v and keeps the exemplar labels in v's bucket.
  void ObserveWithExemplar(double v, const Labels& exemplar);

  // Fills the count, sum, cumulative buckets and exemplars of m.
  void Write(Metric& m) const;

 private:
  std::size_t bucketOf(double v) const;

  const std::vector<double>& bounds_;
  // Per bucket, not cumulative; the last one is +Inf.
  const std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  const std::unique_ptr<internal::ExemplarSlot[]> exemplars_;
  std::atomic<double> sum_{0};
};

class HistogramVec final : public internal::MetricVec<Histogram> {
 public:
  HistogramVec(HistogramOpts opts, std::vector<std::string> label_names);

 private:
  // The bounds are shared by the children and kept alive by the base's
  // child factory, which outlives them.
  HistogramVec(std::shared_ptr<const std::vector<double>> bounds, const HistogramOpts& opts,
               std::vector<std::string> label_names);
};

// A histogram family; invalid names or bounds that do not strictly ascend
// stop the process.
std::shared_ptr<HistogramVec> NewHistogramVec(HistogramOpts opts, std::vector<std::string> label_names);

}  // namespace platform::metrics
