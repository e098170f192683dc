/*
 * Builds the tracer provider from environment settings and installs it with the propagators for
 * the whole process. Problems in the environment are logged and the set-up goes on with what was
 * returned.
 */
#include "connector/internal/tools/tracer/tracer.h"

#include "connector/config/constants_r7.h"
#include "platform/log/standard_logger.h"
#include "platform/trace/propagation.h"
#include "tools/version.h"

namespace tracer {
namespace {

// An empty error logs nothing, so callers pass every result on unchecked.
void Report(const platform::Error& err) {
  if (err) platform::log::StandardLogger().WithError(err).Error("tracer InitTracer failed");
}

}  // namespace

std::shared_ptr<platform::trace::TracerProvider> NewTracerProvider(
    const platform::trace::LookupEnv& env) {
  using namespace platform::trace;
  ResourceFromEnvResult defaults = DefaultResource(env);
  Report(defaults.err);
  // Merged as the second argument below, so these two attributes win over the same names from the
  // environment.
  Resource service(
      {{"service.name", std::string(config::ServiceName)}, {"service.version", tools::Version()}});

  SamplerFromEnvResult sampler = SamplerFromEnv(env);
  Report(sampler.err);

  return TracerProvider::New({
      .resource = Resource::Merge(defaults.resource, service),
      .sampler = sampler.sampler,  // null: the default ParentBased(AlwaysOn)
      .limits = SpanLimitsFromEnv(env),
  });
}

void InitTracer() {
  using namespace platform::trace;
  SetTracerProvider(NewTracerProvider(ProcessEnv()));
  SetTextMapPropagator(CompositePropagator({TraceContextPropagator(), BaggagePropagator()}));
}

}  // namespace tracer
