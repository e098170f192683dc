#pragma once

// GET /api/v1/metrics: the service's own CPU and memory use in percent.
// Shared by all requests; safe for concurrent use.

#include <memory>

#include "connector/internal/services/metrics-service/service.h"
#include "connector/internal/tools/rest-service/rest_service.h"
#include "platform/http/router.h"

namespace metrics {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void GetMetrics(platform::http::RequestContext& c) const = 0;
};

std::shared_ptr<const Handler> NewHandler(std::shared_ptr<metrics_service::Service> service,
                                          std::shared_ptr<const rest_service::Service> rest_service);

}  // namespace metrics
