#pragma once

// The use-case side of the plugin protocol. A connector implements Interface;
// each optional capability is a further interface, and a connector offers a
// capability exactly when its use case implements that interface (checked
// with dynamic_cast by the handlers).

#include "platform/context/context.h"
#include "tools/remote/plugin-client/info_response.h"

namespace plugin_use_case {

// What every connector offers.
class Interface {
 public:
  virtual ~Interface() = default;
  // The connector's self-description. Never fails.
  virtual tools::plugin_client::InfoResponse Info(const platform::Context& ctx) const = 0;
};

}  // namespace plugin_use_case
