/*
 * Pins down the three label helpers with fixed inputs: two tables cover the status and method
 * labels, and one hand-built request has its size added up term by term.
 */
#include "tools/middleware/request-metrics/labels.h"

#include <gtest/gtest.h>

namespace tools::middleware::request_metrics {
namespace {

// The rows sit on both sides of each limit: 99 and 600 fall just outside the accepted range, 100
// and 599 just inside.
TEST(SanitizeCode, Table) {
  const std::pair<int, const char*> cases[] = {{0, "200"},      {100, "100"},     {200, "200"},
                                               {404, "404"},    {599, "599"},     {99, "unknown"},
                                               {600, "unknown"}, {-1, "unknown"}};
  for (const auto& [status, want] : cases) EXPECT_EQ(sanitizeCode(status), want) << status;
}

TEST(SanitizeMethod, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "get"},         {"get", "get"},       {"Get", "unknown"},       {"POST", "post"},
      {"patch", "patch"},     {"NOTIFY", "notify"}, {"CONNECT", "connect"},   {"options", "options"},
      {"TRACE", "trace"},     {"HEAD", "head"},     {"DELETE", "delete"},     {"PUT", "put"},
      {"PURGE", "unknown"},   {"", "unknown"},      {"GETX", "unknown"}};
  for (const auto& [method, want] : cases) EXPECT_EQ(sanitizeMethod(method), want) << method;
}

TEST(ComputeApproximateRequestSize, CountsLineHeadersHostAndDeclaredLength) {
  platform::http::Request r{.method = "POST", .target = "/api/v1/get-columns?a=1", .proto = "HTTP/1.1"};
  r.headers.Add("Host", "127.0.0.1:6066");      // 14
  r.headers.Add("Accept", "*/*");               // 6 + 3
  r.headers.Add("X-Multi", "a");                // 7 + 1
  r.headers.Add("x-multi", "bc");               // the name once more adds nothing: + 2
  r.content_length = 100;
  // In order: target, method, protocol, host value, Accept, the first X-Multi, its second value
  // and the declared length, 168 in all. Host counts with its 14 value bytes only, without the
  // four of its name.
  const std::int64_t want = 23 + 4 + 8 + 14 + 9 + 8 + 2 + 100;
  EXPECT_EQ(computeApproximateRequestSize(r), want);
  r.content_length = -1;  // chunked: unknown length adds nothing
  EXPECT_EQ(computeApproximateRequestSize(r), want - 100);
}

}  // namespace
}  // namespace tools::middleware::request_metrics
