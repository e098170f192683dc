// End-to-end: every request passes tracing, the request metrics and the
// access log, in that order, whether a route matched or not.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include "platform/http/testing/raw_client.h"
#include "tests/e2e/service_process.h"

namespace e2e {
namespace {

using platform::http::testing::Do;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test starts the built service with Launch, sends it raw HTTP requests, then calls Stop and
// searches the captured standard output for access lines. Metrics must be scraped before Stop,
// while the process still answers; the log is read after it, once the process has exited. The
// expected counts and line numbers are exact, so one more request in a test changes them.
constexpr char kTrace[] = "0af7651916cd43dd8448eb211c80319c";

// The lines of text that contain needle.
std::vector<std::string> LinesWith(const std::string& text, std::string_view needle) {
  // A last line without a newline still counts: for "a\nb" the second find fails, end becomes 3,
  // and start = 4 ends the loop.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so each gets its own process, with counters
// starting from zero.
class AccessLog : public ::testing::Test {
 protected:
  void Launch(bool with_response) {
    port_ = FreePort();
    // Doubled braces are fmt escapes for literal ones; the bool prints as true or false, which is
    // valid JSON.
    auto cfg = proc_.WriteConfig(fmt::format(
        R"({{"http": {{"host": "127.0.0.1", "port": {}}}, "log": {{"path": "r7.log", "with_response": {}}}}})",
        port_, with_response));
    proc_.Start({"--config", cfg.string(), "run"});
    ASSERT_TRUE(proc_.WaitListening(port_)) << proc_.Stderr();
  }

  // Stops the service and returns its standard output, every line written.
  std::string Stop() {
    proc_.Signal(SIGTERM);
    // EXPECT, not ASSERT: a fatal assertion can't be used in a function that returns a value.
    EXPECT_EQ(proc_.Wait(), 0);
    return proc_.Stdout();
  }

  ServiceProcess proc_;
  std::uint16_t port_ = 0;
};

TEST_F(AccessLog, UnknownPathsAreTracedCountedAndLoggedPolledRoutesOnlyCounted) {
  Launch(false);
  const std::string traceparent = fmt::format("traceparent: 00-{}-b7ad6b7169203331-01\r\n", kTrace);
  EXPECT_EQ(Do(port_, "GET", "/no/such/path?x=1", traceparent).status, 404);
  EXPECT_EQ(Do(port_, "GET", "/api/v1/info").status, 200);
  EXPECT_EQ(Do(port_, "GET", "/api/health-check").status, 200);
  EXPECT_EQ(Do(port_, "GET", "/api/health-check?probe=1").status, 200);
  EXPECT_EQ(Do(port_, "GET", "/api/v1/metrics").status, 200);
  EXPECT_EQ(Do(port_, "GET", "/metrics_v2").status, 200);
  // This second scrape shows the first: the expected count for /metrics_v2 is 1, so a scrape is
  // not in its own output.
  auto scrape = Do(port_, "GET", "/metrics_v2");
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  // The path label is empty when no route matched and drops the query string, so both health
  // checks add up to 2.
  for (const char* series : {
           R"(http_requests_total{code="404",method="get",path="",service="r7-office"} 1)",
           R"(http_requests_total{code="200",method="get",path="/api/v1/info",service="r7-office"} 1)",
           R"(http_requests_total{code="200",method="get",path="/api/health-check",service="r7-office"} 2)",
           R"(http_requests_total{code="200",method="get",path="/api/v1/metrics",service="r7-office"} 1)",
           R"(http_requests_total{code="200",method="get",path="/metrics_v2",service="r7-office"} 1)"}) {
    // The newline pins the whole value; without it, 1 would also match 10.
    EXPECT_THAT(scrape.body, HasSubstr(std::string(series) + "\n"));
  }

  const std::string out = Stop();
  auto lines = LinesWith(out, "incoming request");
  // Seven requests were sent, but only the 404 and the info call leave a line.
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_THAT(lines[0], HasSubstr(R"(logLevel=info message="incoming request | StatusCode=404 | Method=GET | Path=/no/such/path?x=1")"));
  EXPECT_THAT(lines[0], HasSubstr(std::string("traceId=") + kTrace));
  EXPECT_THAT(lines[1], HasSubstr(R"(message="incoming request | StatusCode=200 | Method=GET | Path=/api/v1/info")"));
  EXPECT_THAT(out, Not(HasSubstr("ResponseBody")));
}

TEST_F(AccessLog, WithResponseTheLineCarriesTheBody) {
  Launch(true);
  // An undecodable body is answered with a JSON error body, status 500: a
  // normal answer for the access log, at info level and without " | Error=".
  auto r = Do(port_, "POST", "/api/module/v1/check-connection", "", "{");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Do(port_, "POST", "/api/v1/get-dsn").status, 501);  // no body at all
  const std::string out = Stop();
  auto lines = LinesWith(out, "incoming request");
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_THAT(lines[0], HasSubstr("logLevel=info message=\"incoming request | StatusCode=500 | Method=POST | "
                                  "Path=/api/module/v1/check-connection | ResponseBody={"));
  EXPECT_THAT(lines[0], Not(HasSubstr("Error=")));
  // The quote right after the path shows that an empty answer adds no ResponseBody field, even
  // with with_response on.
  EXPECT_THAT(lines[1], HasSubstr(R"(message="incoming request | StatusCode=501 | Method=POST | Path=/api/v1/get-dsn")"));
}

}  // namespace
}  // namespace e2e
