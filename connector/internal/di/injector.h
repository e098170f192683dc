#pragma once

// The component container: builds each long-lived component the first time
// it is asked for, together with what it depends on, and owns it for the
// life of the process. Safe for concurrent use.

#include <memory>
#include <mutex>

#include "connector/api/http/server.h"
#include "connector/internal/r7/plugin-service/service.h"
#include "platform/errors/error.h"
#include "platform/context/context.h"
#include "tools/rabbitmq/connection.h"
#include "tools/rabbitmq/router.h"
#include "tools/rabbitmq/server.h"
#include "tools/remote/http_client_service.h"
#include "tools/remote/logs-producer/producer.h"

namespace di {

class Container {
 public:
  Container() = default;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // The HTTP server with the whole HTTP side behind it.
  platform::Result<http_api::Server*> HttpServer();

  // The process's one outbound HTTP client: logging (system logger, the
  // outbound-call line, response bodies when log.with_response is on), then
  // trace injection around it.
  tools::remote::HTTPClientService& HTTPClientService();

  // The connector's file service, which runs the loads on its own task
  // group (the shutdown hook cancels and joins them).
  plugin_service::Interface& PluginService();

  // The broker connection (provideRabbit over the rabbit_mq settings),
  // dialled the first time it is asked for; a failed dial is returned and
  // the next request dials again.
  platform::Result<std::shared_ptr<tools::rabbitmq::Connection>> RabbitConnection(
      const platform::Context& ctx);
  // The broker consumer router: empty.
  std::shared_ptr<tools::rabbitmq::Router> RabbitRouter();
  // The broker consumer server over the connection and the router; never
  // started by this service.
  platform::Result<tools::rabbitmq::Server*> RabbitServer(const platform::Context& ctx);
  // A log publisher on the broker connection; nothing in the service asks
  // for it (the system logger makes its own).
  platform::Result<std::shared_ptr<tools::remote::logs_producer::LogsPublisher>> LogsPublisher(
      const platform::Context& ctx);

 private:
  platform::Result<std::shared_ptr<tools::rabbitmq::Connection>> rabbitConnectionLocked(
      const platform::Context& ctx);  // mu_ held
  std::shared_ptr<tools::rabbitmq::Router> rabbitRouterLocked();  // mu_ held

  tools::remote::HTTPClientService& httpClientServiceLocked();  // mu_ held
  plugin_service::Interface& pluginServiceLocked();             // mu_ held

  // Declared in the order of use, so destroyed the other way round: the
  // server (whose handlers hold the use case) first, then the file service,
  // which joins its loads, then the HTTP client service the loads used.
  std::mutex mu_;
  std::unique_ptr<tools::remote::HTTPClientService> http_client_service_;  // guarded by mu_
  std::shared_ptr<plugin_service::Interface> plugin_service_;             // guarded by mu_
  std::unique_ptr<http_api::Server> http_server_;                          // guarded by mu_
  // The broker side: the server (which uses the connection) goes first.
  std::shared_ptr<tools::rabbitmq::Connection> rabbit_connection_;  // guarded by mu_
  std::shared_ptr<tools::rabbitmq::Router> rabbit_router_;          // guarded by mu_
  std::unique_ptr<tools::rabbitmq::Server> rabbit_server_;          // guarded by mu_
  std::shared_ptr<tools::remote::logs_producer::LogsPublisher> logs_publisher_;  // guarded by mu_
};

}  // namespace di
