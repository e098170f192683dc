/*
 * Keeps a counter's total in two atomics, an integer for whole amounts and a double for the rest,
 * and adds them when read. Adding 3 goes to whole_, while 2.5 goes entirely to fraction_.
 */
#include "platform/metrics/counter.h"

#include <cmath>

namespace platform::metrics {

void Counter::Add(double v) {
  // Written as a negation so that NaN, which fails every comparison, is turned away too.
  if (!(v >= 0)) return;
  // Below 2^53 a whole double converts exactly.
  if (v < 9007199254740992.0 && v == std::floor(v)) {
    whole_.fetch_add(static_cast<std::uint64_t>(v), std::memory_order_relaxed);
  } else {
    fraction_.fetch_add(v, std::memory_order_relaxed);
  }
}

void Counter::AddWithExemplar(double v, const Labels& exemplar) {
  // Add would ignore such a value by itself, but its exemplar must not be stored either.
  if (!(v >= 0)) return;
  Add(v);
  exemplar_.Store(exemplar, v);
}

double Counter::Value() const {
  // The two loads are separate, so an update may land between them.
  return static_cast<double>(whole_.load(std::memory_order_relaxed)) +
         fraction_.load(std::memory_order_relaxed);
}

void Counter::Write(Metric& m) const {
  m.value = Value();
  m.exemplar = exemplar_.Load();
}

CounterVec::CounterVec(Opts opts, std::vector<std::string> label_names)
    : MetricVec({.name = std::move(opts.name),
                 .help = std::move(opts.help),
                 .type = MetricType::kCounter,
                 .const_labels = std::move(opts.const_labels),
                 .label_names = std::move(label_names)},
                [] { return std::make_unique<Counter>(); }) {}

std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<CounterVec>(std::move(opts), std::move(label_names));
}

}  // namespace platform::metrics
