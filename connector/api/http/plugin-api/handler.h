#pragma once

// The plugin protocol's HTTP handlers. One object shared by all requests;
// safe for concurrent use.

#include <memory>

#include "connector/internal/plugin-use-case/interfaces.h"
#include "platform/http/router.h"

namespace plugin_api {

class Handler {
 public:
  // use_case must not be null.
  explicit Handler(std::shared_ptr<const plugin_use_case::Interface> use_case);

  // GET /api/v1/info: the connector's descriptor.
  void Info(platform::http::RequestContext& c) const;

 private:
  const std::shared_ptr<const plugin_use_case::Interface> use_case_;
};

}  // namespace plugin_api
