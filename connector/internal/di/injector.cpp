#include "connector/internal/di/injector.h"

#include "connector/api/amqp/providers.h"
#include "connector/api/http/export-api/handler.h"
#include "connector/api/http/health-check/handler.h"
#include "connector/api/http/metrics/handler.h"
#include "connector/api/http/plugin-api/handler.h"
#include "connector/api/http/server.h"
#include "connector/config/config.h"
#include "connector/internal/di/ampq_layer.h"
#include "connector/internal/di/formatter.h"
#include "connector/internal/remote/discovery-client/discovery_client.h"
#include "connector/internal/remote/logs-publisher/logs_publisher.h"
#include "connector/internal/remote/storage-client/client.h"
#include "connector/internal/services/metrics-service/service.h"
#include "connector/internal/tools/rest-service/rest_service.h"
#include "platform/http/client.h"
#include "tools/logging/system-logger/system_logger.h"
#include "tools/rabbitmq/router.h"
#include "tools/rabbitmq/server.h"
#include "tools/remote/discovery-client/wrapper.h"
#include "tools/remote/discovery-service/service.h"
#include "tools/remote/logs-producer/producer.h"

namespace di {
namespace {

using platform::di::Container;
using platform::di::MustProvide;

// The broker connection: dialled with the context of the request that first
// asks for it (the registration task's), so a shutdown cuts the dial short.
platform::Result<std::shared_ptr<tools::rabbitmq::Connection>> provideRabbitConnection(
    const platform::Context& ctx) {
  return provideRabbit(ctx, config::Get().RabbitMQ);
}

// The outbound HTTP library's shared default client; nothing asks for it.
std::shared_ptr<platform::http::Client> provideHttpClient() {
  return std::make_shared<platform::http::Client>();
}

// The process's one outbound HTTP client service: logging (system logger,
// the outbound-call line, response bodies when log.with_response is on),
// then trace injection around it. Applied in this order, tracing wraps
// logging: the logged request already carries the trace headers and the
// line has the span's context.
std::shared_ptr<tools::remote::HTTPClientService> provideHTTPClientService() {
  return tools::remote::NewHTTPClientService({
      tools::remote::WithLogger({
          .Logger = &tools::logging::System(),
          .Formatter = formatter,
          .SkipPaths = {.OKStatus = DiscoveryLookupPaths()},
          .WithResponse = config::Get().Log.WithResponse,
      }),
      tools::remote::WithTraceInjection(),
  });
}

// The storage client finds the storage module through the discovery
// wrapper: every operation is one Do of it.
class WrapperResolver final : public tools::remote::storage_client::Resolver {
 public:
  explicit WrapperResolver(std::shared_ptr<tools::remote::discovery_client::DiscoveryWrapper> wrapper)
      : wrapper_(std::move(wrapper)) {}
  platform::Error Do(const platform::Context& ctx, const CallbackFunc& fn) override {
    return wrapper_->Do(ctx, fn);
  }

 private:
  const std::shared_ptr<tools::remote::discovery_client::DiscoveryWrapper> wrapper_;
};

std::shared_ptr<tools::remote::storage_client::Interface> provideStorageClient(
    std::shared_ptr<tools::remote::HTTPClientService> http,
    std::shared_ptr<tools::remote::discovery_client::Interface> discovery) {
  namespace dc = tools::remote::discovery_client;
  tools::remote::storage_client::ResolverFactory resolvers =
      [discovery](std::string_view name, const tools::Logger& logger) {
        // The client's logger outlives the client and so the wrapper.
        std::shared_ptr<const tools::Logger> unowned(&logger, [](const tools::Logger*) {});
        return std::make_unique<WrapperResolver>(
            dc::NewDiscoveryWrapper(discovery, std::string(name), {dc::DiscoveryWithLogger(unowned)}));
      };
  // The client keeps a pointer to the client service, which the container
  // built first and so releases after it.
  return storage_client::NewClient(http.get(), resolvers);
}

std::shared_ptr<tools::remote::discovery_service::Interface> provideDiscoveryService(
    std::shared_ptr<tools::remote::discovery_client::Interface> client) {
  constexpr std::int64_t kHeartbeatSeconds = 30;
  return tools::remote::discovery_service::New(std::move(client), kHeartbeatSeconds);
}

// The connector's file service over the outbound HTTP client service.
std::shared_ptr<plugin_service::Interface> providePluginService(
    std::shared_ptr<tools::remote::HTTPClientService> http) {
  // The file service keeps a reference to the client service; the container
  // built that first, so it is released after the file service.
  return plugin_service::NewService(*http);
}

}  // namespace

const std::vector<std::string>& DiscoveryLookupPaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    for (const char* name : {"r7-office", "file-storage", "auth", "users", "datasets", "dashboards",
                             "reports", "scheduler", "notifications", "etl", "export", "gateway",
                             "postgres", "clickhouse"}) {
      out.push_back(std::string("/api/module/v1/discovery/") + name);
    }
    return out;
  }();
  return paths;
}

std::unique_ptr<Container> MakeInjector() {
  auto c = std::make_unique<Container>();

  // broker
  MustProvide(c->Provide(provideRabbitConnection, "rabbitmq.Connection"));
  MustProvide(c->Provide(amqp_api::ProvideRabbitRouter, "rabbitmq.Router"));
  MustProvide(c->Provide(
      [](std::shared_ptr<tools::rabbitmq::Connection> conn, std::shared_ptr<tools::rabbitmq::Router> router) {
        return std::shared_ptr<tools::rabbitmq::Server>(
            amqp_api::ProvideRabbitServer(std::move(conn), std::move(router)));
      },
      "rabbitmq.Server"));
  MustProvide(c->Provide(
      [](std::shared_ptr<tools::rabbitmq::Connection> conn) { return logs_publisher::NewLogsPublisher(std::move(conn)); },
      "logs_producer.LogsPublisher"));

  // HTTP
  MustProvide(c->Provide(
      [](std::shared_ptr<platform::http::Router> router) {
        return std::shared_ptr<http_api::Server>(http_api::NewServer(std::move(router)));
      },
      "http_api.Server"));
  MustProvide(c->Provide([](const http_api::Deps& deps) { return http_api::NewRouter(deps); }, "http_api.Router"));
  MustProvide(c->Provide(health_check::NewHandler, "health_check.Handler"));
  // The discovery client keeps a reference to the client service, which the
  // container built first and so releases after it.
  MustProvide(c->Provide(
      [](const tools::remote::HTTPClientService& http) { return discovery_client::NewClient(http); },
      "discovery_client.Client"));
  MustProvide(c->Provide(provideStorageClient, "storage_client.Client"));
  MustProvide(c->Provide(provideHttpClient, "http.Client"));
  MustProvide(c->Provide(provideHTTPClientService, "remote.HTTPClientService"));
  MustProvide(c->Provide(plugin_api::NewHandler, "plugin_api.Handler"));
  MustProvide(c->Provide(export_api::NewHandler, "export_api.Handler"));
  MustProvide(c->Provide(metrics::NewHandler, "metrics.Handler"));

  // application
  MustProvide(c->Provide(rest_service::NewRestService, "rest_service.Service"));
  MustProvide(c->Provide(metrics_service::NewService, "metrics_service.Service"));
  MustProvide(c->Provide(provideDiscoveryService, "discovery_service.Service"));

  // use case
  MustProvide(c->Provide(providePluginService, "plugin_service.Service"));
  MustProvide(c->Provide(providePluginUseCase, "plugin_use_case.UseCase"));
  return c;
}

}  // namespace di
