#include "connector/internal/di/injector.h"

#include "connector/api/amqp/providers.h"
#include "connector/config/config.h"
#include "connector/internal/di/ampq_layer.h"
#include "connector/internal/remote/logs-publisher/logs_publisher.h"
#include "connector/internal/di/formatter.h"
#include "connector/internal/r7/plugin-service/service.h"
#include "connector/internal/r7/plugin-use-case/use_case.h"
#include "tools/logging/system-logger/system_logger.h"

namespace di {

tools::remote::HTTPClientService& Container::HTTPClientService() {
  std::lock_guard lock(mu_);
  return httpClientServiceLocked();
}

tools::remote::HTTPClientService& Container::httpClientServiceLocked() {
  if (!http_client_service_) {
    // Applied in order, so trace injection wraps logging: the logged request
    // already carries the trace headers and the line has the span's context.
    http_client_service_ = tools::remote::NewHTTPClientService({
        tools::remote::WithLogger({
            .Logger = &tools::logging::System(),
            .Formatter = formatter,
            // A successful discovery lookup of this service is not worth a line.
            .SkipPaths = {.OKStatus = {"/api/module/v1/discovery/r7-office"}},
            .WithResponse = config::Get().Log.WithResponse,
        }),
        tools::remote::WithTraceInjection(),
    });
  }
  return *http_client_service_;
}

plugin_service::Interface& Container::PluginService() {
  std::lock_guard lock(mu_);
  return pluginServiceLocked();
}

plugin_service::Interface& Container::pluginServiceLocked() {
  if (!plugin_service_) plugin_service_ = plugin_service::NewService(httpClientServiceLocked());
  return *plugin_service_;
}

platform::Result<http_api::Server*> Container::HttpServer() {
  std::lock_guard lock(mu_);
  if (!http_server_) {
    pluginServiceLocked();
    auto use_case = std::make_shared<const r7::plugin_use_case::UseCase>(plugin_service_);
    auto rest = rest_service::NewRestService();
    http_api::Deps deps;
    deps.HealthCheckHandler = health_check::NewHandler();
    deps.MetricsHandler = metrics::NewHandler(metrics_service::NewService(), rest);
    deps.ModuleApiHandler = plugin_api::NewHandler(rest, use_case);
    deps.ExportApiHandler = export_api::NewHandler(rest, use_case);
    http_server_ = http_api::NewServer(http_api::NewRouter(deps));
  }
  return http_server_.get();
}

platform::Result<std::shared_ptr<tools::rabbitmq::Connection>> Container::RabbitConnection(
    const platform::Context& ctx) {
  std::lock_guard lock(mu_);
  return rabbitConnectionLocked(ctx);
}

platform::Result<std::shared_ptr<tools::rabbitmq::Connection>> Container::rabbitConnectionLocked(
    const platform::Context& ctx) {
  if (!rabbit_connection_) {
    auto conn = provideRabbit(ctx, config::Get().RabbitMQ);
    if (!conn) return conn;
    rabbit_connection_ = std::move(*conn);
  }
  return rabbit_connection_;
}

std::shared_ptr<tools::rabbitmq::Router> Container::RabbitRouter() {
  std::lock_guard lock(mu_);
  return rabbitRouterLocked();
}

std::shared_ptr<tools::rabbitmq::Router> Container::rabbitRouterLocked() {
  if (!rabbit_router_) rabbit_router_ = amqp_api::ProvideRabbitRouter();
  return rabbit_router_;
}

platform::Result<tools::rabbitmq::Server*> Container::RabbitServer(const platform::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!rabbit_server_) {
    auto conn = rabbitConnectionLocked(ctx);
    if (!conn) return platform::Fail(conn.error());
    rabbit_server_ = amqp_api::ProvideRabbitServer(*conn, rabbitRouterLocked());
  }
  return rabbit_server_.get();
}

platform::Result<std::shared_ptr<tools::remote::logs_producer::LogsPublisher>>
Container::LogsPublisher(const platform::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!logs_publisher_) {
    auto conn = rabbitConnectionLocked(ctx);
    if (!conn) return platform::Fail(conn.error());
    auto publisher = logs_publisher::NewLogsPublisher(*conn);
    if (!publisher) return publisher;
    logs_publisher_ = std::move(*publisher);
  }
  return logs_publisher_;
}

}  // namespace di
