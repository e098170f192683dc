// Observing a series that already exists must not allocate: it is on the
// path of every request.

#include <gtest/gtest.h>

#include "platform/metrics/counter.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/summary.h"
#include "platform/testing/alloc_counter.h"

namespace platform::metrics {
namespace {

TEST(Observe, ExistingSeriesDoNotAllocate) {
  if (!testing::AllocCounter::Available()) GTEST_SKIP() << "allocations are not counted here";
  auto counter = NewCounterVec({.name = "a_total", .help = "A."}, {"method", "code", "path"});
  auto histogram = NewHistogramVec({.name = "b_seconds", .help = "B.", .buckets = ExponentialBuckets(0.1, 1.5, 5)},
                                   {"method", "code", "path"});
  auto summary = NewSummaryVec({.name = "c_bytes", .help = "C."}, {"method", "code", "path"});
  const Labels exemplar = {{"traceID", std::string(32, 'a')}};
  auto observe = [&] {
    counter->WithLabelValues({"get", "200", "/api/v1/archive/:id/:page_name/export"}).AddWithExemplar(1, exemplar);
    histogram->WithLabelValues({"get", "200", "/api/v1/archive/:id/:page_name/export"}).ObserveWithExemplar(0.2, exemplar);
    summary->WithLabelValues({"get", "200", "/api/v1/archive/:id/:page_name/export"}).Observe(1277);
  };
  observe();  // creates the series and sizes the exemplar slots
  testing::AllocCounter count;
  for (int i = 0; i < 100; ++i) observe();
  EXPECT_EQ(count.count(), 0u);
}

}  // namespace
}  // namespace platform::metrics
