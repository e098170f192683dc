#pragma once

// The span of an incoming HTTP request. The HTTP server's tracing stage
// calls StartServerSpan before the rest of the chain and EndServerSpan after
// it:
//
//   auto [ctx, span] = trace::StartServerSpan(request_ctx, "r7-office", method, route, headers);
//   ... run the chain with ctx ...
//   trace::EndServerSpan(*span, status);

#include <memory>
#include <string_view>
#include <utility>

#include "platform/context/context.h"
#include "platform/trace/carrier.h"
#include "platform/trace/span.h"

namespace platform::trace {

// The name of the tracer that starts server spans.
inline constexpr std::string_view kServerTracerName = "platform/http";

// Starts a server span with the process-wide provider and propagator:
// 1. extracts trace context and baggage from headers over ctx, so a valid
//    traceparent makes the span continue the caller's trace, and otherwise the
//    span's parent is the span ctx already holds (or none);
// 2. names the span after route, the matched route pattern, or
//    "HTTP <method> route not found" when route is empty;
// 3. returns a child of ctx holding the span, with the span.
// service_name is recorded as the span's server name.
std::pair<Context, std::shared_ptr<Span>> StartServerSpan(const Context& ctx,
                                                          std::string_view service_name,
                                                          std::string_view method,
                                                          std::string_view route,
                                                          const TextMapCarrier& headers);

// Records the response status on the span (an error status for 5xx and for
// codes outside 100-599) and ends it.
void EndServerSpan(Span& span, int status_code);

}  // namespace platform::trace
