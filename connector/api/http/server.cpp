#include "connector/api/http/server.h"

#include <fmt/format.h>

#include "connector/api/http/middlewares/system_log.h"
#include "connector/config/config.h"
#include "connector/config/constants_r7.h"
#include "connector/docs/swagger_handler.h"
#include "platform/http/recovery.h"
#include "platform/trace/server_span.h"
#include "tools/logging/system-logger/system_logger.h"
#include "tools/middleware/request-metrics/metrics_factory.h"

namespace http_api {
namespace {

using platform::http::HandlerFunc;
using platform::http::RequestContext;

// Routes whose handlers are not part of this build answer 501 without a body.
void NotImplemented(RequestContext& c) { c.Status(501); }

// Request headers as the propagators read them.
class HeaderCarrier final : public platform::trace::TextMapCarrier {
 public:
  explicit HeaderCarrier(const platform::http::Headers& headers) : headers_(headers) {}
  std::string Get(std::string_view key) const override { return std::string(headers_.Get(key)); }
  void Set(std::string_view, std::string_view) override {}
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : headers_.fields()) keys.push_back(k);
    return keys;
  }

 private:
  const platform::http::Headers& headers_;
};

// The tracing stage: continues the caller's trace or starts a span under the
// server's context, named by the matched route, and records the status.
HandlerFunc Tracing(std::string service_name) {
  return [service_name = std::move(service_name)](RequestContext& c) {
    HeaderCarrier carrier(c.request.headers);
    auto [ctx, span] = platform::trace::StartServerSpan(c.ctx(), service_name, c.request.method,
                                                        c.FullPath(), carrier);
    c.SetContext(ctx);
    c.Next();
    platform::trace::EndServerSpan(*span, c.writer.Status());
  };
}

}  // namespace

std::shared_ptr<platform::http::Router> NewRouter(const Deps& deps) {
  namespace rm = tools::middleware::request_metrics;
  // Every request is counted and timed with its trace id as exemplar.
  auto metrics_factory =
      rm::NewMetricsFactory({rm::WithTraceIDExemplar(), rm::WithServiceName(std::string(config::ServiceName))});

  auto router = std::make_shared<platform::http::Router>();

  // The global stages, outermost first. Unknown paths pass them too, so they
  // are traced, counted and logged; a handler fault caught by the recovery
  // stage reaches the outer stages as a normal 500.
  router->Use(Tracing(std::string(config::ServiceName)));
  router->Use(metrics_factory->RequestSize());
  router->Use(metrics_factory->RequestDuration());
  router->Use(metrics_factory->ResponseSize());
  router->Use(metrics_factory->RequestsTotal());
  router->Use(middlewares::SystemLog(config::Get().Log.WithResponse));
  router->Use(platform::http::Recovery([](std::string_view report) {
    // Each line of the report becomes one info record.
    auto writer = tools::logging::System().Writer();
    (void)writer->Write(report);
  }));

  // Each route calls one operation of its handler object.
  const auto module = deps.ModuleApiHandler;
  auto bind = [module](void (plugin_api::Handler::*op)(RequestContext&) const) -> HandlerFunc {
    return [module, op](RequestContext& c) { (module.get()->*op)(c); };
  };
  const auto health = deps.HealthCheckHandler;
  const auto metrics = deps.MetricsHandler;
  using H = plugin_api::Handler;

  router->GET("/api/health-check", {[health](RequestContext& c) { health->Check(c); }});
  auto api = router->Group("/api/v1");
  api.GET("/metrics", {[metrics](RequestContext& c) { metrics->GetMetrics(c); }});
  api.GET("/info", {bind(&H::Info)});
  api.POST("/get-columns", {bind(&H::GetColumns)});
  api.POST("/load-data", {bind(&H::LoadDataMiddleware), bind(&H::LoadData)});
  api.POST("/dataset-list", {bind(&H::DatasetList)});
  api.POST("/dataset-table", {bind(&H::DatasetTable)});
  api.POST("/get-rows", {bind(&H::GetRows)});
  api.POST("/get-dsn", {bind(&H::GetDsn)});
  api.POST("/aggregate", {bind(&H::Aggregate)});
  api.POST("/count-aggregate", {bind(&H::CountAggregate)});
  api.POST("/table-list", {bind(&H::TableList)});
  api.GET("/aggregate-func-implemented", {bind(&H::AggregateFuncsImplemented)});
  const auto exporter = deps.ExportApiHandler;
  // Exports stream bodies of any size into the exporter.
  using platform::http::BodyMode;
  api.POST("/export", {[exporter](RequestContext& c) { exporter->Export(c); }}, BodyMode::kStreamed);
  api.POST("/archive", {[exporter](RequestContext& c) { exporter->CreateArchive(c); }},
           BodyMode::kStreamed);
  api.POST("/archive/:id/:page_name/export",
           {[exporter](RequestContext& c) { exporter->ExportToArchive(c); }}, BodyMode::kStreamed);
  api.POST("/archive/:id/download", {[exporter](RequestContext& c) { exporter->DownloadArchive(c); }},
           BodyMode::kStreamed);
  auto module_group = router->Group("/api/module/v1");
  module_group.POST("/check-connection", {bind(&H::CheckConnection)});

  router->GET("/metrics_v2", {metrics_factory->Metrics()});
  router->GET("/swagger/*any", {docs::SwaggerHandler()});
  return router;
}

Server::Server(std::shared_ptr<platform::http::Router> router,
               platform::http::ServerOptions options)
    : router_(std::move(router)),
      server_(std::make_unique<platform::http::Server>(
          [&] {
            router_->Configure(options);
            return std::move(options);
          }(),
          router_->AsHandler())) {}

platform::Error Server::Start(const platform::Context& ctx) {
  tools::logging::System().WithContext(ctx).Infof("HTTP server listening on {}", Addr());
  return platform::Wrap(server_->ListenAndServe(ctx), "HttpServer Start ListenAndServe failed");
}

std::unique_ptr<Server> NewServer(std::shared_ptr<platform::http::Router> router) {
  const auto& http = config::Get().Http;
  platform::http::ServerOptions options;
  options.address = fmt::format("{}:{}", http.Host, http.Port);
  options.read_timeout = std::chrono::seconds(http.ReadTimeout > 0 ? http.ReadTimeout : 0);
  if (http.MaxHeaderSize > 0) {
    options.max_header_bytes = static_cast<std::size_t>(http.MaxHeaderSize) << 20;
  }
  // Accept failures (out of descriptors, say) go to the log at error level.
  options.error_log = [](std::string_view line) { tools::logging::System().Errorf("{}", line); };
  return std::make_unique<Server>(std::move(router), std::move(options));
}

}  // namespace http_api
