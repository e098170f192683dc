/*
 * Turns one DoStats result from the metrics service into a JSON answer with the keys cpu and
 * memory. An error from DoStats goes to the rest service's ResponseError instead, so a request
 * takes exactly one of the two paths.
 */
#include "connector/api/http/metrics/handler.h"

#include <tuple>

#include "platform/json/encode.h"

namespace metrics {
namespace {

struct ResponseMetrics {
  double CPU = 0;
  double Memory = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("cpu", &ResponseMetrics::CPU),
                           platform::json::Field("memory", &ResponseMetrics::Memory));
  }
};

class handler final : public Handler {
 public:
  handler(std::shared_ptr<metrics_service::Service> service,
          std::shared_ptr<const rest_service::Service> rest_service)
      : service_(std::move(service)), rest_service_(std::move(rest_service)) {}

  void GetMetrics(platform::http::RequestContext& c) const override {
    auto desc = service_->DoStats(c.ctx());
    // Returning here matters: desc holds no value after a failure, and the lines below dereference
    // it.
    if (!desc) return rest_service_->ResponseError(c, desc.error());
    c.Abort();
    c.JSON(200, ResponseMetrics{desc->Cpu, desc->Memory});
  }

 private:
  // Set once in the constructor and const afterwards, so concurrent requests can read both
  // pointers without a lock.
  const std::shared_ptr<metrics_service::Service> service_;
  const std::shared_ptr<const rest_service::Service> rest_service_;
};

}  // namespace

std::shared_ptr<const Handler> NewHandler(std::shared_ptr<metrics_service::Service> service,
                                          std::shared_ptr<const rest_service::Service> rest_service) {
  return std::make_shared<const handler>(std::move(service), std::move(rest_service));
}

}  // namespace metrics
