#pragma once

// LogMiddleware: the access log. A stage that runs the rest of the chain and
// then writes one line per answered request, at error level when errors are
// attached to the request and at info level otherwise (a 500 answered with
// a normal error body is info), optionally with a copy of the response body.
//
//   router.Use(LogMiddleware({.Logger = &tools::logging::System(),
//                             .Formatter = formatter,
//                             .SkipPaths = {"/api/health-check"}}));

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/http/router.h"
#include "tools/logger.h"

namespace tools::middleware {

// What one logged request is rendered from; valid while the line is made.
struct LogParams {
  const platform::http::Request* Request = nullptr;
  // When the rest of the chain had finished.
  std::chrono::system_clock::time_point TimeStamp;
  int StatusCode = 0;  // as the response writer reports it
  std::chrono::nanoseconds Latency{0};
  std::string ClientIP;
  std::string Method;
  // The URL path, then "?" and the raw query when there is one.
  std::string Path;
  // The errors attached to the request in the router's text form
  // ("Error #01: …\n" per error); empty when none.
  std::string ErrorMessage;
  // Response body bytes written; -1 when none.
  std::int64_t BodySize = -1;
  const platform::http::KeyValues* Keys = nullptr;
  // The captured response body when WithResponse is on.
  std::string ResponseBody;
};

struct LoggerConfig {
  // Where lines go; none: the outbound client's DefaultLogger (standard
  // error). Must outlive the stage; called from many tasks at once.
  const tools::Logger* Logger = nullptr;
  // Renders a line; none: DefaultLogFormatter. Called from many tasks.
  std::function<std::string(const LogParams&)> Formatter;
  // URL paths never logged: compared exactly, without the query.
  std::vector<std::string> SkipPaths;
  // Copy response bodies into LogParams::ResponseBody. Every byte of a
  // response is then held until the request ends, skipped paths included.
  bool WithResponse = false;
};

// The stage; its configuration and skip set are built once and shared by
// every request.
platform::http::HandlerFunc LogMiddleware(LoggerConfig conf);

// The rendering without a Formatter:
// "2006-01-02T15:04:05Z | 200 |   1.2ms | 127.0.0.1 | GET \"/path\"", then
// the errors on the lines after.
std::string DefaultLogFormatter(const LogParams& p);

}  // namespace tools::middleware
