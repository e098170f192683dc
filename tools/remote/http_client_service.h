#pragma once

// The process's one outbound HTTP client, built once at start-up from a list
// of options and shared by every component that calls another service:
//
//   auto service = tools::remote::NewHTTPClientService(
//       {tools::remote::WithLogger({.Logger = &tools::logging::System()}),
//        tools::remote::WithTraceInjection()});
//   auto resp = service->GetClient().R().SetContext(ctx).Get(url);
//
// Options wrap whatever transport is current when they are applied, so the
// last option is the outermost stage.

#include <functional>
#include <memory>
#include <vector>

#include "platform/http/client.h"
#include "tools/remote/logger_transport.h"

namespace tools::remote {

// Holds the shared client. Safe for concurrent use; lives as long as the
// process.
class HTTPClientService {
 public:
  HTTPClientService() = default;
  virtual ~HTTPClientService() = default;
  HTTPClientService(const HTTPClientService&) = delete;
  HTTPClientService& operator=(const HTTPClientService&) = delete;

  // The shared client; valid as long as the service.
  virtual platform::http::Client& GetClient() const = 0;
};

// One construction step: may change the client under construction.
class Option {
 public:
  explicit Option(std::function<void(platform::http::Client&)> fn) : fn_(std::move(fn)) {}
  void apply(platform::http::Client& client) const { fn_(client); }

 private:
  std::function<void(platform::http::Client&)> fn_;
};

// Builds a client with the platform's defaults, applies the options in
// order, and returns the service holding it. Whatever the options do, the
// client keeps no cookies, sets no overall time limit (the context of a call
// bounds it) and pools up to 100 idle connections per host: the platform
// client's libcurl transport has exactly these settings, and options only
// wrap it.
std::unique_ptr<HTTPClientService> NewHTTPClientService(const std::vector<Option>& options = {});

// Wraps the current transport with the logging stage (NewTransport).
Option WithLogger(LoggerConfig config);

// Wraps the current transport with trace injection: each request becomes a
// client span under the span of its context, the trace context and baggage
// go into its headers through the process-wide propagator, and the request
// passed on carries the new span. The span ends when the exchange fails, or
// when the response body has been read to its end or closed.
Option WithTraceInjection();

// The trace-injection stage around next (what WithTraceInjection installs).
std::unique_ptr<platform::http::RoundTripper> NewTraceTransport(
    std::unique_ptr<platform::http::RoundTripper> next);

}  // namespace tools::remote
