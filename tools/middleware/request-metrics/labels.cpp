/*
 * Turns a request's status, method and size into values for metrics. The two sanitize functions
 * map whatever comes in to a bounded set of labels, and the size is estimated from the parsed
 * request without reading the body.
 */
#include "tools/middleware/request-metrics/labels.h"

#include <array>

namespace tools::middleware::request_metrics {

// 0 means that no status was set and counts as 200; 204 stays "204", 600 becomes "unknown".
std::string sanitizeCode(int status) {
  if (status == 0) return "200";
  if (status >= 100 && status <= 599) return std::to_string(status);
  return "unknown";
}

// Matches all-upper or all-lower spelling only, so "Get" is "unknown". The result points to static
// text and doesn't depend on the argument's lifetime.
std::string_view sanitizeMethod(std::string_view method) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kMethods{{
      {"GET", "get"}, {"PUT", "put"}, {"HEAD", "head"}, {"POST", "post"}, {"DELETE", "delete"},
      {"CONNECT", "connect"}, {"OPTIONS", "options"}, {"NOTIFY", "notify"}, {"TRACE", "trace"},
      {"PATCH", "patch"},
  }};
  for (const auto& [upper, lower] : kMethods) {
    if (method == upper || method == lower) return lower;
  }
  return "unknown";
}

std::int64_t computeApproximateRequestSize(const platform::http::Request& r) {
  // The URL as the request line carried it (path and query).
  std::int64_t size = static_cast<std::int64_t>(r.target.size());
  size += static_cast<std::int64_t>(r.method.size());
  size += static_cast<std::int64_t>((r.proto.empty() ? std::string_view("HTTP/1.1") : r.proto).size());
  // Each header name counts once however many values it has; the host is
  // counted by its value alone.
  const auto& fields = r.headers.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    if (platform::http::EqualFold(name, "Host")) continue;
    bool seen = false;
    // Looks for the name among earlier fields, ignoring case: "Accept: a" and "accept: b" add
    // 6+1+1 = 8.
    for (std::size_t j = 0; j < i && !seen; ++j) seen = platform::http::EqualFold(fields[j].first, name);
    if (!seen) size += static_cast<std::int64_t>(name.size());
    size += static_cast<std::int64_t>(value.size());
  }
  size += static_cast<std::int64_t>(r.headers.Get("Host").size());
  if (r.content_length > 0) size += r.content_length;
  return size;
}

}  // namespace tools::middleware::request_metrics
