#pragma once

// The process-wide tracing set-up: a tracer provider whose resource names
// this service, the default parent-based sampler (or the one the standard
// OTEL_TRACES_SAMPLER variables choose), no exporter, and the W3C Trace
// Context + Baggage propagators. Spans live in memory only; the service uses
// them for trace ids and their propagation.

#include <memory>

#include "platform/trace/env.h"
#include "platform/trace/tracer_provider.h"

namespace tracer {

// Sets up the process-wide tracer provider and propagator. Called once at
// start, after the configuration and before the system logger, while no
// other task runs. Problems with the standard environment variables are
// reported on standard error and do not stop the set-up.
void InitTracer();

// The provider InitTracer installs, with environment variables read through
// env: resource service.name "r7-office" and service.version (the service
// version, "1.0.0" when none) over the SDK defaults and the standard
// variables; the sampler of the variables or ParentBased(AlwaysOn); span
// limits of the variables.
std::shared_ptr<platform::trace::TracerProvider> NewTracerProvider(
    const platform::trace::LookupEnv& env);

}  // namespace tracer
