/*
 * Answers a health request with status 200 and a small JSON object holding the keys version and
 * success. The answer is built anew on each call from tools::Version() and a constant 1, without
 * asking any other service.
 */
#include "connector/api/http/health-check/handler.h"

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/json/encode.h"
#include "tools/version.h"

namespace health_check {
namespace {

struct ResponseBody {
  std::string Version;
  std::int64_t Success = 1;
  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("version", &ResponseBody::Version),
                           platform::json::Field("success", &ResponseBody::Success));
  }
};

class Handler final : public Interface {
 public:
  void Check(platform::http::RequestContext& c) const override {
    c.JSON(200, ResponseBody{tools::Version(), 1});
  }
};

}  // namespace

std::shared_ptr<const Interface> NewHandler() { return std::make_shared<const Handler>(); }

}  // namespace health_check
