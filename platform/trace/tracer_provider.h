#pragma once

// TracerProvider and Tracer: start spans under the current span of a context.
// The provider holds the resource, sampler, id generator and span limits; a
// Tracer names the code that starts spans. Both are safe for concurrent use.
//
//   auto [ctx, span] = GetTracer("cmd").Start(Background(), "Run");
//   ...
//   span->End();

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/trace/env.h"
#include "platform/trace/ids.h"
#include "platform/trace/resource.h"
#include "platform/trace/sampler.h"
#include "platform/trace/span.h"

namespace platform::trace {

struct TracerProviderOptions {
  Resource resource;
  // Null: ParentBased(AlwaysOn()).
  std::shared_ptr<const Sampler> sampler;
  // Null: RandomIdGenerator.
  std::shared_ptr<IdGenerator> ids;
  SpanLimits limits;
  // Null: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

struct SpanStartOptions {
  SpanKind kind = SpanKind::kInternal;
  std::vector<Attribute> attributes;
  // Ignore the span of the context and start a new trace.
  bool new_root = false;
};

class TracerProvider;

class Tracer {
 public:
  // Starts a span under the current span of ctx (a root span when there is
  // none) and returns a child of ctx that holds it, with the span. The caller
  // ends the span.
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string name,
                                                  SpanStartOptions options = {}) const;

  const std::string& Name() const { return name_; }

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<const TracerProvider> provider, std::string name)
      : provider_(std::move(provider)), name_(std::move(name)) {}

  std::shared_ptr<const TracerProvider> provider_;
  std::string name_;
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  // A provider that records spans as the options say.
  static std::shared_ptr<TracerProvider> New(TracerProviderOptions options);
  // A provider that records nothing: its spans carry the span context of
  // their parent (an invalid one for a root), so ids pass through unchanged.
  static std::shared_ptr<TracerProvider> Noop();

  // A tracer for the code named `name`.
  Tracer GetTracer(std::string name) const;

  const Resource& GetResource() const { return options_.resource; }
  const Sampler& GetSampler() const { return *options_.sampler; }
  const SpanLimits& Limits() const { return options_.limits; }

 private:
  friend class Tracer;
  TracerProvider(TracerProviderOptions options, bool noop);

  const TracerProviderOptions options_;
  const bool noop_;
};

// Span limits from OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT and
// OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT (or the general OTEL_ATTRIBUTE_*
// forms); invalid values keep the defaults.
SpanLimits SpanLimitsFromEnv(const LookupEnv& env);

// The process-wide provider; a Noop provider until SetTracerProvider.
std::shared_ptr<TracerProvider> GetTracerProvider();
// Replaces the process-wide provider (null: the Noop provider). Meant for
// start-up, before other tasks run; readers may still run safely.
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
// A tracer of the process-wide provider: GetTracerProvider()->GetTracer(name).
Tracer GetTracer(std::string name);

}  // namespace platform::trace
