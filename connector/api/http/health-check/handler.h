#pragma once

// GET /api/health-check: answers the service version whenever the process
// can serve HTTP. Stateless; safe for concurrent use.

#include <memory>

#include "platform/http/router.h"

namespace health_check {

class Interface {
 public:
  virtual ~Interface() = default;
  virtual void Check(platform::http::RequestContext& c) const = 0;
};

std::shared_ptr<const Interface> NewHandler();

}  // namespace health_check
