/*
 * Checks the counter, histogram and summary types through the families they produce on collection.
 * Values are fed in through WithLabelValues, or directly for a plain counter, and most results are
 * read back with CollectOne. The cases cover label keys, concurrent counting, exemplar rules,
 * bucket placement and the definitions that stop the process.
 */
#include "platform/metrics/counter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "platform/metrics/histogram.h"
#include "platform/metrics/summary.h"

namespace platform::metrics {
namespace {

// The single family a collector gives.
MetricFamily CollectOne(const Collector& c) {
  std::vector<MetricFamily> out;
  EXPECT_FALSE(c.Collect(out));
  EXPECT_EQ(out.size(), 1u);
  // The size check above does not end the test, so an empty result returns a default family
  // instead of reading past the end.
  return out.empty() ? MetricFamily{} : out[0];
}

TEST(Counter, AddsWholeAndFractionalAndIgnoresDecrements) {
  Counter c;
  c.Inc();
  c.Add(2);
  c.Add(0.5);
  c.Add(-3);
  c.Add(std::nan(""));
  // 1 + 2 + 0.5 gives 3.5; the negative and NaN additions leave the value unchanged.
  EXPECT_DOUBLE_EQ(c.Value(), 3.5);
}

TEST(CounterVec, ChildPerLabelValuesCountsConcurrentUpdatesExactly) {
  auto vec = NewCounterVec({.name = "requests_total", .help = "Requests."}, {"method", "code"});
  EXPECT_EQ(&vec->WithLabelValues({"get", "200"}), &vec->WithLabelValues({"get", "200"}));
  // Both pairs join to "get200", so a key made by plain concatenation would mix up the two series.
  EXPECT_NE(&vec->WithLabelValues({"get", "200"}), &vec->WithLabelValues({"get2", "00"}));
  // Label values are length-prefixed in the key: "a","bc" and "ab","c" differ.
  EXPECT_NE(&vec->WithLabelValues({"a", "bc"}), &vec->WithLabelValues({"ab", "c"}));

  constexpr int kThreads = 4, kPerThread = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&vec, t] {
      // Threads 0 and 2 share "200" and threads 1 and 3 share "404", so each child is updated by
      // two threads at once and must reach exactly 100000.
      const std::string code = t % 2 == 0 ? "200" : "404";
      for (int i = 0; i < kPerThread; ++i) vec->WithLabelValues({"post", code}).Inc();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(vec->WithLabelValues({"post", "200"}).Value(), 2.0 * kPerThread);
  EXPECT_EQ(vec->WithLabelValues({"post", "404"}).Value(), 2.0 * kPerThread);

  MetricFamily f = CollectOne(*vec);
  EXPECT_EQ(f.type, MetricType::kCounter);
  // The four pairs looked up above, {"get", "200"}, {"get2", "00"}, {"a", "bc"} and {"ab", "c"},
  // plus the two "post" series; a lookup alone creates a child.
  EXPECT_EQ(f.metrics.size(), 6u);
}

TEST(CounterVec, ExemplarKeepsTheLatestValidOne) {
  auto vec = NewCounterVec({.name = "c_total", .help = "C."}, {});
  Counter& c = vec->WithLabelValues({});
  c.AddWithExemplar(1, {{"traceID", "aa"}});
  c.AddWithExemplar(1, {{"traceID", "bb"}});
  c.AddWithExemplar(1, {{"traceID", std::string(200, 'x')}});  // too long: dropped
  c.AddWithExemplar(1, {{"bad-name", "x"}});                   // invalid name: dropped
  MetricFamily f = CollectOne(*vec);
  ASSERT_TRUE(f.metrics[0].exemplar.has_value());
  EXPECT_EQ(f.metrics[0].exemplar->labels, (Labels{{"traceID", "bb"}}));
  EXPECT_EQ(f.metrics[0].exemplar->value, 1);
  EXPECT_GT(f.metrics[0].exemplar->timestamp, 1.7e9);
  // Dropping an exemplar does not drop its increment, so all four additions count.
  EXPECT_EQ(f.metrics[0].value, 4);
}

TEST(Histogram, ExponentialBoundsAndBucketing) {
  const std::vector<double> bounds = ExponentialBuckets(0.1, 1.5, 5);
  ASSERT_EQ(bounds.size(), 5u);
  EXPECT_EQ(bounds[0], 0.1);
  // Compared exactly, not approximately: the bounds must keep the rounding of repeated
  // multiplication.
  EXPECT_EQ(bounds[1], 0.15000000000000002);
  EXPECT_EQ(bounds[2], 0.22500000000000003);
  EXPECT_EQ(bounds[3], 0.3375);
  EXPECT_EQ(bounds[4], 0.5062500000000001);

  auto vec = NewHistogramVec({.name = "d_seconds", .help = "D.", .buckets = bounds}, {"path"});
  Histogram& h = vec->WithLabelValues({"/x"});
  h.ObserveWithExemplar(0.2, {{"traceID", "t1"}});
  h.Observe(0.1);  // a bound belongs to its own bucket
  h.Observe(7);    // +Inf
  MetricFamily f = CollectOne(*vec);
  const Metric& m = f.metrics[0];
  ASSERT_EQ(m.buckets.size(), 5u);
  // 0.1 falls in the first bucket and 0.2 in the third, between 0.15 and 0.225. 7 is above the
  // last bound, so it appears only in the sample count of 3.
  const std::uint64_t want[] = {1, 1, 2, 2, 2};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m.buckets[i].cumulative_count, want[i]) << i;
  EXPECT_EQ(m.sample_count, 3u);
  EXPECT_DOUBLE_EQ(m.sample_sum, 7.3);
  EXPECT_FALSE(m.buckets[1].exemplar.has_value());
  ASSERT_TRUE(m.buckets[2].exemplar.has_value());
  EXPECT_EQ(m.buckets[2].exemplar->value, 0.2);
  // The +Inf bucket did receive 7, but through plain Observe, which stores no exemplar.
  EXPECT_FALSE(m.inf_exemplar.has_value());
}

TEST(Summary, KeepsSumAndCountOnly) {
  auto vec = NewSummaryVec({.name = "size_bytes", .help = "S."}, {"code"});
  vec->WithLabelValues({"200"}).Observe(-1);
  vec->WithLabelValues({"200"}).Observe(100);
  MetricFamily f = CollectOne(*vec);
  EXPECT_EQ(f.type, MetricType::kSummary);
  EXPECT_EQ(f.metrics[0].sample_count, 2u);
  // A negative observation is accepted and lowers the sum: -1 + 100 = 99.
  EXPECT_EQ(f.metrics[0].sample_sum, 99);
  EXPECT_TRUE(f.metrics[0].buckets.empty());
}

// EXPECT_DEATH runs each statement in a child process, so the abort does not end the test run, and
// matches the text against what the child wrote to stderr.
TEST(MetricVecDeathTest, WrongLabelCountOrInvalidNamesStopTheProcess) {
  auto vec = NewCounterVec({.name = "x_total", .help = "X."}, {"a"});
  EXPECT_DEATH(vec->WithLabelValues({"1", "2"}), "expects 1 label values");
  EXPECT_DEATH(NewCounterVec({.name = "bad-name", .help = "X."}, {}), "not a valid metric name");
  EXPECT_DEATH(NewHistogramVec({.name = "h", .help = "H."}, {"le"}), "reserved");
  EXPECT_DEATH(NewHistogramVec({.name = "h", .help = "H.", .buckets = {1, 1}}, {}), "increasing");
}

}  // namespace
}  // namespace platform::metrics
