#pragma once

// The R7-Office connector's use case. Stateless; safe for concurrent use.

#include "connector/internal/plugin-use-case/interfaces.h"

namespace r7::plugin_use_case {

class UseCase : public ::plugin_use_case::Interface {
 public:
  // Builds the descriptor afresh from constants, the service name and the
  // service version; ctx is not used.
  tools::plugin_client::InfoResponse Info(const platform::Context& ctx) const override;
};

}  // namespace r7::plugin_use_case
