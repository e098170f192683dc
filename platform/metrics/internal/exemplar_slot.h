#pragma once

// ExemplarSlot: the latest exemplar of a counter or a histogram bucket.
// Storing never waits: when another task is storing into the same slot at
// that moment, the newer exemplar is dropped, since an exemplar is a sample
// and a convoy on a hot series would cost more than it tells. Safe for
// concurrent use.

#include <mutex>
#include <optional>

#include "platform/metrics/metric_family.h"

namespace platform::metrics::internal {

class ExemplarSlot {
 public:
  // Stores an exemplar with labels, the observed value and the current
  // time. Exemplars whose labels are invalid or longer than 128 characters
  // in all are dropped. Reuses the slot's storage, so a steady stream of
  // exemplars of one shape does not allocate.
  void Store(const Labels& labels, double value);
  // The stored exemplar, if any.
  std::optional<Exemplar> Load() const;

 private:
  mutable std::mutex mu_;
  bool set_ = false;  // guarded by mu_
  Exemplar e_;        // guarded by mu_
};

}  // namespace platform::metrics::internal
