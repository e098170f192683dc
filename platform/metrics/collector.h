#pragma once

// Collector: anything that contributes metric families to a scrape. The
// metric vectors, the process and runtime collectors and the collectors of
// other components implement it.

#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/metrics/metric_family.h"

namespace platform::metrics {

class Collector {
 public:
  virtual ~Collector() = default;

  // The names of the families this collector produces; a registry refuses
  // a collector that names a family another registered collector already
  // produces. Fixed for the collector's life.
  virtual std::vector<std::string> Describe() const = 0;

  // Appends the current values to out. Called at every scrape, possibly
  // from several scrapes at once, while the metrics are being updated; a
  // failure fails the scrape. Must be safe for concurrent use.
  virtual Error Collect(std::vector<MetricFamily>& out) const = 0;
};

}  // namespace platform::metrics
