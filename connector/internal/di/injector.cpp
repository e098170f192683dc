#include "connector/internal/di/injector.h"

#include "connector/internal/r7/plugin-use-case/use_case.h"

namespace di {

platform::Result<http_api::Server*> Container::HttpServer() {
  std::lock_guard lock(mu_);
  if (!http_server_) {
    auto use_case = std::make_shared<const r7::plugin_use_case::UseCase>();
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

}  // namespace di
