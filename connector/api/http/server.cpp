#include "connector/api/http/server.h"

#include <fmt/format.h>

#include "connector/config/config.h"
#include "connector/config/constants_r7.h"
#include "platform/trace/server_span.h"
#include "tools/logging/system-logger/system_logger.h"
#include "platform/http/recovery.h"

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
  auto router = std::make_shared<platform::http::Router>();

  router->Use(Tracing(std::string(config::ServiceName)));
  router->Use(platform::http::Recovery([](std::string_view report) {
    // Each line of the report becomes one info record.
    auto writer = tools::logging::System().Writer();
    (void)writer->Write(report);
  }));

  const auto& module = deps.ModuleApiHandler;
  auto api = router->Group("/api/v1");
  router->GET("/api/health-check", {NotImplemented});
  api.GET("/metrics", {NotImplemented});
  api.GET("/info", {[module](RequestContext& c) { module->Info(c); }});
  api.POST("/get-columns", {NotImplemented});
  api.POST("/load-data", {NotImplemented});
  api.POST("/dataset-list", {NotImplemented});
  api.POST("/dataset-table", {NotImplemented});
  api.POST("/get-rows", {NotImplemented});
  api.POST("/get-dsn", {NotImplemented});
  api.POST("/aggregate", {NotImplemented});
  api.POST("/count-aggregate", {NotImplemented});
  api.POST("/table-list", {NotImplemented});
  api.GET("/aggregate-func-implemented", {NotImplemented});
  api.POST("/export", {NotImplemented});
  api.POST("/archive", {NotImplemented});
  api.POST("/archive/:id/:page_name/export", {NotImplemented});
  api.POST("/archive/:id/download", {NotImplemented});
  auto module_group = router->Group("/api/module/v1");
  module_group.POST("/check-connection", {NotImplemented});

  router->GET("/metrics_v2", {NotImplemented});
  router->GET("/swagger/*any", {NotImplemented});
  return router;
}

Server::Server(std::shared_ptr<platform::http::Router> router,
               platform::http::ServerOptions options)
    : router_(std::move(router)),
      server_(std::make_unique<platform::http::Server>(std::move(options), router_->AsHandler())) {}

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
  return std::make_unique<Server>(std::move(router), std::move(options));
}

}  // namespace http_api
