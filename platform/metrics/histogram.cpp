/*
 * Counts observations into buckets with relaxed atomics and turns them into cumulative counts only
 * when a scrape calls Write. Bounds are checked once per family, then shared by its histograms
 * through a reference. Each histogram has one more slot than there are bounds, and that last slot
 * takes what lies above them.
 */
#include "platform/metrics/histogram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace platform::metrics {
namespace {

std::shared_ptr<const std::vector<double>> CheckedBounds(const HistogramOpts& opts) {
  std::vector<double> bounds = opts.buckets;
  // A trailing +Inf is dropped because that bucket is implicit: {1, 2, +Inf} becomes {1, 2}.
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // Equal neighbours are refused as well, so {1, 1} stops the process. The search in bucketOf
    // relies on this order.
    if (std::isnan(bounds[i]) || (i > 0 && !(bounds[i] > bounds[i - 1]))) {
      std::fprintf(stderr, "metrics: %s: histogram buckets must be in strictly increasing order\n",
                   opts.name.c_str());
      std::abort();
    }
  }
  return std::make_shared<const std::vector<double>>(std::move(bounds));
}

}  // namespace

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  // A negative count would turn into a huge size in reserve, so it is replaced by 0; the loop then
  // adds nothing and the result is empty.
  out.reserve(count > 0 ? count : 0);
  for (int i = 0; i < count; ++i) {
    out.push_back(start);
    start *= factor;
  }
  return out;
}

Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds),
      counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]),
      exemplars_(new internal::ExemplarSlot[bounds.size() + 1]) {
  for (std::size_t i = 0; i <= bounds.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

std::size_t Histogram::bucketOf(double v) const {
  // The first bucket whose bound is at least v; NaN counts into +Inf.
  if (std::isnan(v)) return bounds_.size();
  // With bounds {1, 2, 5}, 2 gives index 1, 3 gives 2, and 9 gives 3, which is the +Inf slot.
  return static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
}

void Histogram::Observe(double v) {
  counts_[bucketOf(v)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

void Histogram::ObserveWithExemplar(double v, const Labels& exemplar) {
  // The index is found once, so the count and the exemplar go to the same bucket.
  const std::size_t i = bucketOf(v);
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  exemplars_[i].Store(exemplar, v);
}

// Keeps a running total over the per-bucket counts: slots {1, 0, 1, 1} with three bounds give
// cumulative counts 1, 1, 2 and a sample count of 3. The +Inf slot gets no entry in m.buckets and
// shows only in sample_count and inf_exemplar.
void Histogram::Write(Metric& m) const {
  std::uint64_t cumulative = 0;
  m.buckets.reserve(bounds_.size());
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.buckets.push_back({.upper_bound = bounds_[i], .cumulative_count = cumulative,
                         .exemplar = exemplars_[i].Load()});
  }
  cumulative += counts_[bounds_.size()].load(std::memory_order_relaxed);
  m.inf_exemplar = exemplars_[bounds_.size()].Load();
  m.sample_count = cumulative;
  m.sample_sum = sum_.load(std::memory_order_relaxed);
}

HistogramVec::HistogramVec(HistogramOpts opts, std::vector<std::string> label_names)
    : HistogramVec(CheckedBounds(opts), opts, std::move(label_names)) {}

// MetricVec declares its factory before its shards, so the children are destroyed before the
// captured bounds they refer to.
HistogramVec::HistogramVec(std::shared_ptr<const std::vector<double>> bounds, const HistogramOpts& opts,
                           std::vector<std::string> label_names)
    : MetricVec({.name = opts.name,
                 .help = opts.help,
                 .type = MetricType::kHistogram,
                 .const_labels = opts.const_labels,
                 .label_names = std::move(label_names)},
                [bounds] { return std::make_unique<Histogram>(*bounds); }) {}

std::shared_ptr<HistogramVec> NewHistogramVec(HistogramOpts opts, std::vector<std::string> label_names) {
  return std::make_shared<HistogramVec>(std::move(opts), std::move(label_names));
}

}  // namespace platform::metrics
