/*
 * Runs the metrics handler through a real router and checks status, headers and body as a scraper
 * would see them. The fixture serves a registry holding one counter with an exemplar, and Scrape
 * varies the request headers. The failure test uses a collector that returns an error and reads
 * the error counter from a second registry. A table covers the Accept-Encoding parsing on its own.
 */
#include "platform/metrics/handler.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/http/testing/recorder.h"
#include "platform/metrics/counter.h"

namespace platform::metrics {
namespace {

using platform::http::testing::ResponseRecorder;

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // The output is inflated in one call, so a test body must fit in this 1 MiB buffer; a larger one
  // would miss Z_STREAM_END and fail the check below.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Registers like a normal collector but returns an error from Collect, which drives the handler
// into its 500 branch.
class FailingCollector final : public Collector {
 public:
  std::vector<std::string> Describe() const override { return {"broken"}; }
  Error Collect(std::vector<MetricFamily>&) const override { return Error::New("cannot read"); }
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<Registry>();
    auto c = NewCounterVec({.name = "hits_total", .help = "Hits."}, {});
    registry_->MustRegister(c);
    c->WithLabelValues({}).AddWithExemplar(1, {{"traceID", "ab"}});
    // The same registry is both gathered and used for the error counter, so a scrape also shows
    // the handler's own errors metric.
    router_.GET("/metrics", {HandlerFor(registry_, {.registerer = registry_})});
  }

  ResponseRecorder Scrape(std::string accept = "", std::string encoding = "") {
    platform::http::Request req{.method = "GET", .target = "/metrics", .path = "/metrics"};
    // An empty argument leaves the header out altogether instead of sending it with an empty
    // value.
    if (!accept.empty()) req.headers.Add("Accept", accept);
    if (!encoding.empty()) req.headers.Add("Accept-Encoding", encoding);
    ResponseRecorder w;
    router_.ServeHTTP(req, w);
    return w;
  }

  std::shared_ptr<Registry> registry_;
  platform::http::Router router_;
};

TEST_F(HandlerTest, NegotiatesTheFormatAndCompression) {
  auto text = Scrape();
  EXPECT_EQ(text.Status(), 200);
  EXPECT_EQ(text.Header().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(text.body.find("hits_total 1\n"), std::string::npos) << text.body;
  // The counter does have an exemplar, but the plain text format must not print it; the
  // OpenMetrics scrape below must.
  EXPECT_EQ(text.body.find("# {"), std::string::npos);
  // The series is present at 0 without any failure because HandlerFor creates its children up
  // front.
  EXPECT_NE(text.body.find("promhttp_metric_handler_errors_total{cause=\"gathering\"} 0\n"), std::string::npos);

  auto om = Scrape("application/openmetrics-text; version=1.0.0", "gzip, deflate");
  EXPECT_EQ(om.Header().Get("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_EQ(om.Header().Get("Content-Encoding"), "gzip");
  const std::string body = Gunzip(om.body);
  EXPECT_NE(body.find("hits_total 1.0 # {traceID=\"ab\"} 1.0 "), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("# EOF\n"));

  EXPECT_EQ(Scrape("", "gzip;q=0").Header().Get("Content-Encoding"), "");
}

TEST(Handler, CollectFailureAnswers500AndIsCounted) {
  // Separate registries are needed here: gathering the broken one fails, so a counter registered
  // there could not be read back through Gather.
  auto broken = std::make_shared<Registry>();
  broken->MustRegister(std::make_shared<FailingCollector>());
  auto counters = std::make_shared<Registry>();
  platform::http::Router router;
  router.GET("/metrics", {HandlerFor(broken, {.registerer = counters})});
  for (int i = 0; i < 2; ++i) {
    platform::http::Request req{.method = "GET", .target = "/metrics", .path = "/metrics"};
    ResponseRecorder w;
    router.ServeHTTP(req, w);
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.body, "An error has occurred while serving metrics:\n\n"
                      "metrics Registry Gather Collect failed: cannot read");
  }
  auto got = counters->Gather();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  // One series per cause, with "encoding" ahead of "gathering". Both requests failed while
  // gathering, so that one holds 2 and the other stays at 0.
  ASSERT_EQ((*got)[0].metrics.size(), 2u);
  EXPECT_EQ((*got)[0].metrics[0].labels, (Labels{{"cause", "encoding"}}));
  EXPECT_EQ((*got)[0].metrics[0].value, 0);
  EXPECT_EQ((*got)[0].metrics[1].labels, (Labels{{"cause", "gathering"}}));
  EXPECT_EQ((*got)[0].metrics[1].value, 2);
}

TEST(AcceptsGzip, Table) {
  struct Case {
    const char* header;
    bool want;
  };
  // Covers a missing coding, case folding, a weight after another coding, a zero weight, the
  // wildcard, and "x-gzip2", which shows that the name is compared whole and not as a substring.
  const Case cases[] = {{"", false}, {"gzip", true}, {"deflate, gzip;q=0.5", true}, {"GZIP", true},
                        {"gzip;q=0", false}, {"*", true}, {"br", false}, {"x-gzip2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(AcceptsGzip(c.header), c.want);
  }
}

}  // namespace
}  // namespace platform::metrics
