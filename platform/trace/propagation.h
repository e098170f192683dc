#pragma once

// Propagators move trace context and baggage between a Context and the
// headers of a request. Extract never fails: a header that does not follow
// its format is ignored, and the context comes back as it was given.
// Propagators are immutable and safe for concurrent use.

#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/trace/carrier.h"

namespace platform::trace {

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // Writes what ctx carries into the carrier's entries.
  virtual void Inject(const Context& ctx, TextMapCarrier& carrier) const = 0;
  // A child of ctx with what the carrier's entries hold, or ctx itself when
  // they hold nothing valid.
  virtual Context Extract(const Context& ctx, const TextMapCarrier& carrier) const = 0;
  // The entry names this propagator reads and writes.
  virtual std::vector<std::string> Fields() const = 0;
};

// W3C Trace Context: the traceparent and tracestate headers.
std::shared_ptr<const TextMapPropagator> TraceContextPropagator();
// W3C Baggage: the baggage header.
std::shared_ptr<const TextMapPropagator> BaggagePropagator();
// Runs the given propagators in order for each operation.
std::shared_ptr<const TextMapPropagator> CompositePropagator(
    std::vector<std::shared_ptr<const TextMapPropagator>> propagators);

// The process-wide propagator; one that does nothing until set.
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();
// Replaces the process-wide propagator (null: the one that does nothing).
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator);

}  // namespace platform::trace
