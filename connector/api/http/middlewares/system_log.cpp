/*
 * Builds the access-log stage and the text of its lines. SystemLog passes formatter to
 * LogMiddleware as a callback, so the layout of a line is decided here.
 */
#include "connector/api/http/middlewares/system_log.h"

#include <fmt/format.h>

#include "tools/logging/system-logger/system_logger.h"

namespace middlewares {

std::string formatter(const tools::middleware::LogParams& p) {
  std::string line = fmt::format("incoming request | StatusCode={} | Method={} | Path={}", p.StatusCode,
                                 p.Method, p.Path);
  // An empty field loses its label too; a filled one is appended unchanged, line breaks included.
  if (!p.ErrorMessage.empty()) {
    line += " | Error=";
    line += p.ErrorMessage;
  }
  if (!p.ResponseBody.empty()) {
    line += " | ResponseBody=";
    line += p.ResponseBody;
  }
  return line;
}

platform::http::HandlerFunc SystemLog(bool with_response) {
  return tools::middleware::LogMiddleware({
      .Logger = &tools::logging::System(),
      .Formatter = formatter,
      .SkipPaths = {"/api/v1/metrics", "/api/health-check", "/metrics_v2"},
      .WithResponse = with_response,
  });
}

}  // namespace middlewares
