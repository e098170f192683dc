#pragma once

// The service's access log: one line per answered request through the
// system logger, except for the health, process-metrics and Prometheus
// routes, which are polled all the time.

#include <string>

#include "platform/http/router.h"
#include "tools/middleware/log_middleware.h"

namespace middlewares {

// "incoming request | StatusCode=200 | Method=POST | Path=/api/v1/get-columns",
// then " | Error=<attached errors>" and " | ResponseBody=<body>" when not empty.
std::string formatter(const tools::middleware::LogParams& p);

// The access-log stage: the system logger, formatter, the skip paths
// "/api/v1/metrics", "/api/health-check" and "/metrics_v2", and response
// bodies when with_response (the log.with_response setting).
platform::http::HandlerFunc SystemLog(bool with_response);

}  // namespace middlewares
