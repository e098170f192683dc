// What the request-metric and access-log stages add to one request, without
// the network: the router serving GET /api/v1/info into an in-memory writer,
// bare and behind the four metric stages and the access log (whose logger
// discards lines, so rendering the line is counted but not writing it). And
// the hot path of a labelled counter under contention.

#include <benchmark/benchmark.h>

#include "platform/http/router.h"
#include "platform/http/testing/recorder.h"
#include "platform/metrics/counter.h"
#include "tools/middleware/log_middleware.h"
#include "tools/middleware/request-metrics/metrics_factory.h"

namespace {

using platform::http::RequestContext;

class DiscardLogger final : public tools::Logger {
 public:
  void VLogWithCtx(const platform::Context&, platform::log::Level, fmt::string_view format,
                   fmt::format_args args) const override {
    benchmark::DoNotOptimize(fmt::vformat(format, args));
  }
};

void ServeInfo(benchmark::State& state, bool with_stages) {
  namespace rm = tools::middleware::request_metrics;
  static const DiscardLogger logger;
  platform::http::Router router;
  std::unique_ptr<rm::MetricsFactory> factory;
  if (with_stages) {
    factory = rm::NewMetricsFactory({rm::WithTraceIDExemplar(), rm::WithServiceName("r7-office"),
                                     rm::Option([](rm::options& o) { o.makeRegistryDefault = false; })});
    router.Use(factory->RequestSize());
    router.Use(factory->RequestDuration());
    router.Use(factory->ResponseSize());
    router.Use(factory->RequestsTotal());
    router.Use(tools::middleware::LogMiddleware({
        .Logger = &logger,
        .Formatter = [](const tools::middleware::LogParams& p) {
          return fmt::format("incoming request | StatusCode={} | Method={} | Path={}", p.StatusCode, p.Method, p.Path);
        },
        .SkipPaths = {"/api/v1/metrics", "/api/health-check", "/metrics_v2"},
    }));
  }
  const std::string body(1277, 'x');
  router.GET("/api/v1/info", {[&body](RequestContext& c) { c.Data(200, RequestContext::kJsonContentType, body); }});
  platform::http::Request req{.method = "GET", .target = "/api/v1/info", .path = "/api/v1/info", .proto = "HTTP/1.1"};
  req.headers.Add("Host", "127.0.0.1:6066");
  req.headers.Add("User-Agent", "wrk");
  for (auto _ : state) {
    platform::http::testing::ResponseRecorder w;
    router.ServeHTTP(req, w);
    benchmark::DoNotOptimize(w.body.data());
  }
}

void BM_ServeInfoBare(benchmark::State& state) { ServeInfo(state, false); }
void BM_ServeInfoWithMetricsAndAccessLog(benchmark::State& state) { ServeInfo(state, true); }
BENCHMARK(BM_ServeInfoBare);
BENCHMARK(BM_ServeInfoWithMetricsAndAccessLog);

void BM_LabelledCounterInc(benchmark::State& state) {
  static auto vec = platform::metrics::NewCounterVec({.name = "c_total", .help = "C."}, {"method", "code", "path"});
  for (auto _ : state) vec->WithLabelValues({"get", "200", "/api/v1/info"}).Inc();
}
BENCHMARK(BM_LabelledCounterInc)->Threads(1)->Threads(2)->Threads(4);

}  // namespace
