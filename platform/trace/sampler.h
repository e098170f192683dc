#pragma once

// Samplers decide, when a span starts, whether it is recorded and sampled.
// The default is ParentBased(AlwaysOn()): a root span is always sampled, a
// child follows its parent's sampled flag. Samplers are immutable and safe
// for concurrent use.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/trace/env.h"
#include "platform/trace/span.h"

namespace platform::trace {

enum class SamplingDecision {
  kDrop,             // not recorded, not sampled
  kRecordOnly,       // recorded in memory, not sampled
  kRecordAndSample,  // recorded and sampled
};

struct SamplingParameters {
  SpanContext parent;  // invalid for a root span
  TraceId trace_id;
  std::string_view name;
  SpanKind kind = SpanKind::kInternal;
  const std::vector<Attribute>* attributes = nullptr;
};

struct SamplingResult {
  SamplingDecision decision = SamplingDecision::kDrop;
  TraceState state;  // the trace state the new span carries
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingResult ShouldSample(const SamplingParameters& p) const = 0;
  // A short name with the sampler's settings, such as AlwaysOnSampler.
  virtual std::string Description() const = 0;
};

std::shared_ptr<const Sampler> AlwaysOn();
std::shared_ptr<const Sampler> AlwaysOff();
// Samples a fraction of traces, decided by the low 8 bytes of the trace id,
// so every process decides alike for one trace. A fraction of 1 or more
// always samples; below 0 counts as 0.
std::shared_ptr<const Sampler> TraceIdRatioBased(double fraction);
// Follows the parent when there is one (sampled remote/local parents are
// sampled, others dropped); uses root for root spans.
std::shared_ptr<const Sampler> ParentBased(std::shared_ptr<const Sampler> root);

struct SamplerFromEnvResult {
  // The sampler the variables name; null when OTEL_TRACES_SAMPLER is unset or
  // names no known sampler (the caller then keeps its default).
  std::shared_ptr<const Sampler> sampler;
  // What was wrong with the variables, if anything. An invalid ratio still
  // yields a sampler (ratio 1).
  Error err;
};

// Reads OTEL_TRACES_SAMPLER (always_on, always_off, traceidratio,
// parentbased_always_on, parentbased_always_off, parentbased_traceidratio;
// case and surrounding blanks ignored) and OTEL_TRACES_SAMPLER_ARG (the ratio,
// from 0 to 1; 1 when unset).
SamplerFromEnvResult SamplerFromEnv(const LookupEnv& env);

}  // namespace platform::trace
