#pragma once

// The registration of this module with the platform's discovery service:
// Register (with back-off and a health check, then a heartbeat task that
// keeps the registration alive) and Deregister.
//
//   auto registry = discovery_service::New(discovery_client, 30);
//   auto id = registry->Register(run_ctx, {.Address = cfg.Discovery.Url});
//   ...
//   registry->Deregister(hook_ctx, cfg.Discovery.Url, *id);
//
// Everything is logged through the system logger. Safe for concurrent use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "tools/remote/discovery-client/client.h"

namespace tools::remote::discovery_service {

struct RegisterParams {
  std::string Address;  // base URL of discovery
  std::optional<discovery_client::RoleModel> RoleModel;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // Registers until discovery accepts the module and its health check of
  // the module answers, waiting with back-off (ceiling 15 s) between tries;
  // then starts the heartbeat task under ctx and returns the identifier.
  // Fails only when ctx ends first: "discovery_service service register
  // BackoffRetry failed" (registration refused) or "discovery_service
  // service register HealthCheck failed: please, check back_url".
  virtual platform::Result<std::uint64_t> Register(const platform::Context& ctx,
                                                   const RegisterParams& params) = 0;
  // Withdraws the registration and stops the heartbeat task. Returns whether
  // discovery was reached (an error status still counts: the client warns).
  virtual bool Deregister(const platform::Context& ctx, const std::string& address,
                          std::uint64_t id) = 0;
};

// heartbeat_interval in seconds; the service owns its heartbeat task and
// joins it on destruction.
std::unique_ptr<Interface> New(std::shared_ptr<discovery_client::Interface> client,
                               std::int64_t heartbeat_interval);

}  // namespace tools::remote::discovery_service
