#pragma once

// The service's HTTP front: the router with every route of the plugin
// protocol and the service's own endpoints, and the server that serves it.

#include <memory>
#include <tuple>
#include <string>

#include "connector/api/http/export-api/handler.h"
#include "connector/api/http/health-check/handler.h"
#include "connector/api/http/metrics/handler.h"
#include "connector/api/http/plugin-api/handler.h"
#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace http_api {

// The router's inputs.
struct Deps {
  std::shared_ptr<const health_check::Interface> HealthCheckHandler;
  std::shared_ptr<const metrics::Handler> MetricsHandler;
  std::shared_ptr<const plugin_api::Handler> ModuleApiHandler;
  std::shared_ptr<const export_api::Handler> ExportApiHandler;

  // The fields in declared order, for the component container.
  static constexpr auto Fields() {
    return std::tuple{&Deps::HealthCheckHandler, &Deps::MetricsHandler, &Deps::ModuleApiHandler,
                      &Deps::ExportApiHandler};
  }
};

// Builds the router with its global stages and routes.
std::shared_ptr<platform::http::Router> NewRouter(const Deps& deps);

// The service's HTTP server: the platform server plus Start. Safe for
// concurrent use.
class Server {
 public:
  Server(std::shared_ptr<platform::http::Router> router, platform::http::ServerOptions options);

  // Serves until Shutdown or Close with ctx as every request's parent
  // context. Always ends with an error wrapped as "HttpServer Start
  // ListenAndServe failed" (after a shutdown its cause is "http: Server closed").
  platform::Error Start(const platform::Context& ctx);
  platform::Error Shutdown(const platform::Context& ctx) { return server_->Shutdown(ctx); }
  void Close() { server_->Close(); }
  void SetKeepAlivesEnabled(bool enabled) { server_->SetKeepAlivesEnabled(enabled); }
  void RegisterOnShutdown(std::function<void()> fn) { server_->RegisterOnShutdown(std::move(fn)); }
  const std::string& Addr() const { return server_->options().address; }

 private:
  const std::shared_ptr<platform::http::Router> router_;  // outlives server_
  const std::unique_ptr<platform::http::Server> server_;
};

// Builds the server from the configuration's http section. Does not listen.
std::unique_ptr<Server> NewServer(std::shared_ptr<platform::http::Router> router);

}  // namespace http_api
