#pragma once

// Registry: the set of collectors a scrape reads. Registerer is where
// metrics are registered, Gatherer what an exposition handler reads; the
// registry is both. WrapRegistererWith puts constant labels on everything
// registered through it. The process-wide default registerer and gatherer
// let components register without being handed a registry.
//
//   auto registry = std::make_shared<Registry>();
//   auto labelled = WrapRegistererWith({{"service", "r7-office"}}, registry);
//   labelled->MustRegister(NewProcessCollector());
//   auto families = registry->Gather();  // every series carries service="r7-office"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/metrics/collector.h"

namespace platform::metrics {

class Registerer {
 public:
  virtual ~Registerer() = default;
  // Adds collector. Fails when one of its family names is invalid or
  // already produced by a registered collector; nothing is added then.
  virtual Error Register(std::shared_ptr<Collector> collector) = 0;
  // Register, stopping the process when it fails: a conflict at start-up is
  // a programming error.
  void MustRegister(std::shared_ptr<Collector> collector);
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Collects every registered collector into families sorted by name, each
  // metric's labels sorted by name and the metrics of a family sorted by
  // their label values. Fails when a collector fails, when two collectors
  // give one family different types or help texts, or when a series
  // appears twice.
  virtual Result<std::vector<MetricFamily>> Gather() const = 0;
};

// Safe for concurrent use: registering, gathering and updating the
// registered metrics may all happen at once.
class Registry final : public Registerer, public Gatherer {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Error Register(std::shared_ptr<Collector> collector) override;
  Result<std::vector<MetricFamily>> Gather() const override;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;  // guarded by mu_
  std::set<std::string, std::less<>> names_;            // guarded by mu_
};

// A registerer that registers every collector through inner with labels
// added to each of its metrics as constant labels. Fails at collection when
// a metric already carries one of the label names. Label names must be
// valid; an invalid one stops the process.
std::shared_ptr<Registerer> WrapRegistererWith(Labels labels, std::shared_ptr<Registerer> inner);

// The process-wide defaults; at start an empty registry serves as both.
std::shared_ptr<Registerer> DefaultRegisterer();
std::shared_ptr<Gatherer> DefaultGatherer();
void SetDefaultRegisterer(std::shared_ptr<Registerer> registerer);
void SetDefaultGatherer(std::shared_ptr<Gatherer> gatherer);

// Whether name is a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*).
bool IsValidMetricName(std::string_view name);
// Whether name is a valid label name ([a-zA-Z_][a-zA-Z0-9_]*, not "__…").
bool IsValidLabelName(std::string_view name);

}  // namespace platform::metrics
