/*
 * Opens and closes the span around one HTTP request. StartServerSpan extracts the caller's context
 * first and starts the span from it, so that the span can join the caller's trace; EndServerSpan
 * turns the response status into span data and ends the span.
 */
#include "platform/trace/server_span.h"

#include <fmt/format.h>

#include "platform/trace/propagation.h"
#include "platform/trace/tracer_provider.h"

namespace platform::trace {

std::pair<Context, std::shared_ptr<Span>> StartServerSpan(const Context& ctx,
                                                          std::string_view service_name,
                                                          std::string_view method,
                                                          std::string_view route,
                                                          const TextMapCarrier& headers) {
  // Until a process-wide propagator is set this returns ctx itself, and the headers have no
  // effect.
  Context extracted = GetTextMapPropagator()->Extract(ctx, headers);
  SpanStartOptions options;
  options.kind = SpanKind::kServer;
  options.attributes = {{"http.method", std::string(method)},
                        {"net.host.name", std::string(service_name)}};
  if (!route.empty()) options.attributes.push_back({"http.route", std::string(route)});
  std::string name =
      route.empty() ? fmt::format("HTTP {} route not found", method) : std::string(route);
  return GetTracer(std::string(kServerTracerName))
      .Start(extracted, std::move(name), std::move(options));
}

void EndServerSpan(Span& span, int status_code) {
  // A code such as 0 or 700 gets an error with a message, and 500 to 599 an error without one.
  // Lower codes, 404 included, leave the status untouched.
  if (status_code < 100 || status_code >= 600) {
    span.SetStatus(StatusCode::kError, fmt::format("Invalid HTTP status code {}", status_code));
  } else if (status_code >= 500) {
    span.SetStatus(StatusCode::kError);
  }
  // Zero and negative codes are not recorded, but 700 is, along with its error.
  if (status_code > 0) span.SetAttribute("http.status_code", std::int64_t{status_code});
  span.End();
}

}  // namespace platform::trace
