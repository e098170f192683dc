/*
 * Drives the metric stages through a real router and compares the exposition text with exact
 * sample lines. The fixture puts a span stage first, then the four metric stages, then the routes;
 * Serve sends one request and Scrape fetches the text that the earlier requests produced. Time
 * comes from now_, which moves only when the archive route's handler advances it, so durations are
 * exact. Two tests outside the fixture cover double registration and the service label option.
 */
#include "tools/middleware/request-metrics/metrics_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/http/testing/recorder.h"
#include "platform/metrics/counter.h"
#include "platform/trace/context.h"

namespace tools::middleware::request_metrics {
namespace {

using platform::http::RequestContext;
using platform::http::testing::ResponseRecorder;
using ::testing::HasSubstr;
using ::testing::Not;

// The same 32 digits enter through the span context and must come out unchanged as the exemplar's
// value.
constexpr char kTrace[] = "0af7651916cd43dd8448eb211c80319c";

// The service's stages in its order around a few routes; a stage before
// them puts a span into the request's context as the tracing stage does,
// unless the request says "X-No-Span", and a fake clock times requests.
class MetricsFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock lambda reads now_ on each call instead of capturing its value, so a handler that
    // advances it is seen by the stage's second reading.
    factory_ = NewMetricsFactory({WithTraceIDExemplar(), WithServiceName("r7-office"),
                                  Option([this](options& o) { o.clock = [this] { return now_; }; })});
    // The new context has to be set before c.Next(): the exemplar getter reads it from the same
    // RequestContext once the inner chain is done.
    router_.Use([](RequestContext& c) {
      if (!c.request.headers.Has("X-No-Span")) {
        platform::trace::SpanContext sc;
        sc.trace_id = *platform::trace::TraceId::FromHex(kTrace);
        sc.span_id = *platform::trace::SpanId::FromHex("b7ad6b7169203331");
        c.SetContext(platform::trace::ContextWithRemoteSpanContext(c.ctx(), sc));
      }
      c.Next();
    });
    router_.Use(factory_->RequestSize());
    router_.Use(factory_->RequestDuration());
    router_.Use(factory_->ResponseSize());
    router_.Use(factory_->RequestsTotal());
    router_.GET("/api/v1/info", {[](RequestContext& c) { c.String(200, "descriptor"); }});
    router_.GET("/api/v1/archive/:id/download", {[this](RequestContext& c) {
                  // This falls between the two clock readings of the duration stage, so the
                  // request lasts exactly 0.2 s however fast the test runs.
                  now_ += std::chrono::milliseconds(200);
                  // Only a status is set and no body is written, which exercises the -1 case of
                  // the response size.
                  c.Status(200);
                }});
    router_.GET("/metrics_v2", {factory_->Metrics()});
  }

  // The last argument is the name of a single header, sent with the value "1"; when it is empty no
  // header is added.
  ResponseRecorder Serve(std::string method, std::string path, std::string headers = "") {
    platform::http::Request req{.method = std::move(method), .target = path, .path = path, .proto = "HTTP/1.1"};
    if (!headers.empty()) req.headers.Add(headers, "1");
    ResponseRecorder w;
    router_.ServeHTTP(req, w);
    return w;
  }

  // Without an argument no Accept header is sent and the plain text format is expected; the
  // OpenMetrics format has to be asked for.
  std::string Scrape(std::string accept = "") {
    platform::http::Request req{.method = "GET", .target = "/metrics_v2", .path = "/metrics_v2"};
    if (!accept.empty()) req.headers.Add("Accept", accept);
    ResponseRecorder w;
    router_.ServeHTTP(req, w);
    EXPECT_EQ(w.Status(), 200) << w.body;
    return w.body;
  }

  // Starts at the clock's epoch. Requests that do not reach the archive handler begin and end at
  // the same instant and so last 0 s.
  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<MetricsFactory> factory_;
  platform::http::Router router_;
};

TEST_F(MetricsFactoryTest, LabelsOfRoutesUnknownPathsAndOddMethods) {
  // The four requests end in four separate series, which is why each counter checked below stands
  // at 1.
  Serve("GET", "/api/v1/info");
  Serve("GET", "/no/such/route");
  Serve("Get", "/api/v1/info");
  Serve("GET", "/api/v1/archive/7/download");
  const std::string text = Scrape();
  // In the text the labels are sorted by name, so "code" comes before "method" although the
  // factory declares them the other way round, and the constant "service" label follows "path".
  EXPECT_THAT(text, HasSubstr("http_requests_total{code=\"200\",method=\"get\",path=\"/api/v1/info\","
                              "service=\"r7-office\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("http_requests_total{code=\"404\",method=\"get\",path=\"\",service=\"r7-office\"} 1\n"));
  // "Get" matches no route, so it is an unknown path too.
  EXPECT_THAT(text, HasSubstr("http_requests_total{code=\"404\",method=\"unknown\",path=\"\",service=\"r7-office\"} 1\n"));
  // The route's pattern, not the concrete path; no body written gives -1.
  const std::string archive = "code=\"200\",method=\"get\",path=\"/api/v1/archive/:id/download\",service=\"r7-office\"";
  EXPECT_THAT(text, HasSubstr("http_response_size_bytes_sum{" + archive + "} -1\n"));
  // The count shows that the empty response was observed once; the sum of -1 alone could not tell
  // that.
  EXPECT_THAT(text, HasSubstr("http_response_size_bytes_count{" + archive + "} 1\n"));
  // The body "descriptor" is 10 bytes long.
  EXPECT_THAT(text, HasSubstr("http_response_size_bytes_sum{code=\"200\",method=\"get\",path=\"/api/v1/info\","
                              "service=\"r7-office\"} 10\n"));
  // 0.2 s lies in the third bucket.
  EXPECT_THAT(text, HasSubstr("http_request_duration_seconds_bucket{" + archive + ",le=\"0.15000000000000002\"} 0\n"));
  // Bucket counts are cumulative: 0.2 exceeds the bound 0.15 but not 0.225, so the count is 1 here
  // and in each wider bucket. The long decimals are the exact text of the computed double bounds.
  EXPECT_THAT(text, HasSubstr("http_request_duration_seconds_bucket{" + archive + ",le=\"0.22500000000000003\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("http_request_duration_seconds_bucket{" + archive + ",le=\"0.5062500000000001\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("http_request_duration_seconds_sum{" + archive + "} 0.2\n"));
  // The request size: "/api/v1/info" + "GET" + "HTTP/1.1".
  EXPECT_THAT(text, HasSubstr("http_request_size_bytes_sum{code=\"200\",method=\"get\",path=\"/api/v1/info\","
                              "service=\"r7-office\"} 23\n"));
  // The summaries have no quantiles.
  EXPECT_THAT(text, Not(HasSubstr("quantile")));
}

TEST_F(MetricsFactoryTest, ExemplarsOnlyInOpenMetrics) {
  Serve("GET", "/api/v1/info");
  // This request takes 0.2 s and the one before it 0 s, so their exemplars land in different
  // buckets and neither replaces the other there.
  Serve("GET", "/api/v1/archive/1/download", "X-No-Span");
  const std::string om = Scrape("application/openmetrics-text; version=1.0.0");
  EXPECT_THAT(om, HasSubstr("http_requests_total{code=\"200\",method=\"get\",path=\"/api/v1/info\","
                            "service=\"r7-office\"} 1.0 # {traceID=\"" + std::string(kTrace) + "\"} 1.0 "));
  // The fake clock did not move during this request, so its value 0.0 falls into the first bucket
  // and the exemplar is attached to that one.
  EXPECT_THAT(om, HasSubstr("http_request_duration_seconds_bucket{code=\"200\",method=\"get\",path=\"/api/v1/info\","
                            "service=\"r7-office\",le=\"0.1\"} 1 # {traceID=\"" + std::string(kTrace) + "\"} 0.0 "));
  // Without a span the exemplar is still there, with zeros.
  EXPECT_THAT(om, HasSubstr("# {traceID=\"00000000000000000000000000000000\"} 0.2 "));
  // The same data is scraped again without the Accept header, so the missing exemplars come from
  // the format and not from the requests.
  EXPECT_THAT(Scrape(), Not(HasSubstr("traceID")));
}

TEST_F(MetricsFactoryTest, EverySeriesCarriesTheServiceLabelDefaultsIncluded) {
  // Registered elsewhere through the process default.
  auto other = platform::metrics::NewCounterVec({.name = "other_total", .help = "Other."}, {});
  // SetUp has made the factory's wrapped registerer the process default, so this counter, declared
  // without labels, should still be exposed with "service".
  platform::metrics::DefaultRegisterer()->MustRegister(other);
  other->WithLabelValues({}).Inc();
  Serve("GET", "/api/v1/info");
  const std::string text = Scrape();
  std::istringstream lines(text);
  std::string line;
  int samples = 0;
  for (std::string line; std::getline(lines, line);) {
    // Lines that start with '#' carry metadata such as HELP and TYPE and have no labels to check.
    if (line.empty() || line[0] == '#') continue;
    ++samples;
    EXPECT_THAT(line, HasSubstr("service=\"r7-office\"")) << line;
  }
  // Guards against a loop that met few or no samples and so passed without checking anything.
  EXPECT_GT(samples, 20);
  // The trailing brace ties each name to a sample line: metadata lines have a blank after the
  // name, and a longer metric name would not match.
  for (const char* name : {"process_cpu_seconds_total{", "process_open_fds{", "process_max_fds{",
                           "process_virtual_memory_bytes{", "process_virtual_memory_max_bytes{",
                           "process_resident_memory_bytes{", "process_start_time_seconds{",
                           "cxx_threads{", "other_total{",
                           "promhttp_metric_handler_errors_total{cause=\"gathering\""}) {
    EXPECT_THAT(text, HasSubstr(name));
  }
}

TEST(MetricsFactoryDeathTest, RegisteringAMetricTwiceStopsTheProcess) {
  // The private registry is kept out of the process defaults, so this test leaves no global state
  // behind.
  auto factory = NewMetricsFactory({Option([](options& o) { o.makeRegistryDefault = false; })});
  auto stage = factory->RequestsTotal();
  // The second registration runs in the death test's child process, so its end does not take the
  // test program with it. The first one, made above, must succeed.
  EXPECT_DEATH(factory->RequestsTotal(), "duplicate metrics collector registration attempted");
}

TEST(WithServiceName, CreatesOrReplacesTheLabel) {
  // The label list is unset in a fresh options object, so the first option has to create it and
  // the second has to find and replace the entry.
  options o;
  WithServiceName("a").apply(o);
  WithServiceName("b").apply(o);
  ASSERT_TRUE(o.registererLabels.has_value());
  EXPECT_EQ(*o.registererLabels, (Labels{{"service", "b"}}));
}

}  // namespace
}  // namespace tools::middleware::request_metrics
