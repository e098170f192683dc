// Observing a series that already exists must not allocate: it is on the
// path of every request. The test binary's global allocation functions
// count this thread's allocations while a test asks them to.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "platform/metrics/counter.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/summary.h"

#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer owns the allocation functions

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace platform::metrics {
namespace {

TEST(Observe, ExistingSeriesDoNotAllocate) {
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
  counting = true;
  for (int i = 0; i < 100; ++i) observe();
  counting = false;
  EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace platform::metrics

#endif  // __SANITIZE_ADDRESS__
