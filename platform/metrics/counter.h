#pragma once

// Counter: a value that only goes up, such as a number of requests.
// CounterVec: a family of counters told apart by label values.
//
//   auto requests = NewCounterVec({.name = "http_requests_total", .help = "..."},
//                                 {"method", "code"});
//   registry->MustRegister(requests);
//   requests->WithLabelValues({"get", "200"}).Inc();
//
// Updates are lock-free atomic additions; safe for concurrent use.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/internal/exemplar_slot.h"
#include "platform/metrics/internal/metric_vec.h"

namespace platform::metrics {

// What a metric is called and described as, and the labels every one of its
// series carries.
struct Opts {
  std::string name;
  std::string help;
  Labels const_labels;
};

class Counter {
 public:
  void Inc() { Add(1); }
  // Adds v; a negative or NaN v is ignored, since a counter never goes down.
  void Add(double v);
  // Adds v and keeps the exemplar labels with it.
  void AddWithExemplar(double v, const Labels& exemplar);
  double Value() const;

  // Fills the value and exemplar of m.
  void Write(Metric& m) const;

 private:
  // Whole increments go to an integer, so the common Inc is one atomic add.
  std::atomic<std::uint64_t> whole_{0};
  std::atomic<double> fraction_{0};
  internal::ExemplarSlot exemplar_;
};

class CounterVec final : public internal::MetricVec<Counter> {
 public:
  CounterVec(Opts opts, std::vector<std::string> label_names);
};

// A counter family with the given variable labels (none for a single
// counter). Invalid names stop the process.
std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names);

}  // namespace platform::metrics
