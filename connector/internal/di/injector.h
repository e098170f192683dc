#pragma once

// The component container: builds each long-lived component the first time
// it is asked for, together with what it depends on, and owns it for the
// life of the process. Safe for concurrent use.

#include <memory>
#include <mutex>

#include "connector/api/http/server.h"
#include "connector/internal/r7/plugin-service/service.h"
#include "platform/errors/error.h"
#include "tools/remote/http_client_service.h"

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

 private:
  tools::remote::HTTPClientService& httpClientServiceLocked();  // mu_ held
  plugin_service::Interface& pluginServiceLocked();             // mu_ held

  // Declared in the order of use, so destroyed the other way round: the
  // server (whose handlers hold the use case) first, then the file service,
  // which joins its loads, then the HTTP client service the loads used.
  std::mutex mu_;
  std::unique_ptr<tools::remote::HTTPClientService> http_client_service_;  // guarded by mu_
  std::shared_ptr<plugin_service::Interface> plugin_service_;             // guarded by mu_
  std::unique_ptr<http_api::Server> http_server_;                          // guarded by mu_
};

}  // namespace di
