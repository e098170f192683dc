#pragma once

// The current span of a Context. A request's span travels in its context, so
// loggers, error bodies and outbound calls find the trace they belong to.

#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/trace/span.h"

namespace platform::trace {

// A child of ctx whose current span is span.
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);

// A child of ctx whose current span is a non-recording span carrying sc, as
// extracted from an incoming request.
Context ContextWithRemoteSpanContext(const Context& ctx, const SpanContext& sc);

// The current span of ctx. Never null: without one, a non-recording span
// with an invalid SpanContext.
std::shared_ptr<Span> SpanFromContext(const Context& ctx);

// The SpanContext of the current span of ctx (invalid when there is none).
SpanContext SpanContextFromContext(const Context& ctx);

// The trace id of the current span of ctx as 32 lower-case hexadecimal
// digits; 32 zeros when ctx holds no span.
std::string TraceIdHex(const Context& ctx);

}  // namespace platform::trace
