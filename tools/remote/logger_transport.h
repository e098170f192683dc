#pragma once

// The logging stage of the outbound client: one info line per completed
// exchange, except on exempt paths, optionally with the response body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/transport.h"
#include "tools/logger.h"

namespace tools::remote {

// What one logged exchange is rendered from.
struct LogParams {
  std::string Host;        // host and port of the request URL
  std::string RemoteAddr;  // empty for outbound requests
  std::string URL;         // the full URL; without its query for a confidential request
  std::string ContentType;
  std::string Method;
  std::string Status;  // "200 OK"
  int StatusCode = 0;
  std::string Response;  // the body, when WithResponse and not confidential
  std::chrono::nanoseconds Duration{0};  // until the response headers arrived
};

// Paths exempt from logging, compared exactly with the URL's path.
struct SkipPaths {
  std::vector<std::string> OKStatus;     // not logged when the answer is 200
  std::vector<std::string> AllStatuses;  // never logged
};

struct LoggerConfig {
  // Where lines go; none installs no logging stage. Must outlive the
  // transport; called from many tasks at once.
  const tools::Logger* Logger = nullptr;
  // Renders a line; none gives DefaultFormat. Called from many tasks at once.
  std::function<std::string(const LogParams&)> Formatter;
  remote::SkipPaths SkipPaths;
  // Copy the whole response body into LogParams::Response.
  bool WithResponse = false;
};

// The logger of outbound clients that were given none: the structured
// logger's process-wide default instance, with the context attached.
// Stateless; safe for concurrent use.
class DefaultLogger final : public tools::Logger {
 public:
  void VLogWithCtx(const platform::Context& ctx, platform::log::Level level,
                   fmt::string_view format, fmt::format_args args) const override;
};

// Path → status that exempts it (0: any status).
using SkipTable = std::unordered_map<std::string, int>;

// The table of skip: AllStatuses paths with 0, then OKStatus paths with 200,
// so a path in both lists is exempt only when answered 200.
SkipTable skipPatches(const SkipPaths& paths);
// Whether an exchange on path answered with status is exempt.
bool skipLog(const SkipTable& table, const std::string& path, int status);

// All nine fields in order, separated by blanks, in braces; the duration in
// its unit-suffixed form ("1.5s", "250ms").
std::string DefaultFormat(const LogParams& p);

// The logging stage around inner, or inner itself when config has no
// Logger. Failures: the inner transport's, wrapped with
// "tools logger NewTransport RoundTrip failed" (no line is written); with
// WithResponse, a failed body read or close, wrapped with
// "tools logger NewTransport ReadAll failed" / "... Close failed".
std::unique_ptr<platform::http::RoundTripper> NewTransport(
    std::unique_ptr<platform::http::RoundTripper> inner, LoggerConfig config);

}  // namespace tools::remote
