/*
 * Gathers the service's identity from constants, the configuration and the build version, and
 * hands it to the toolkit's client factory along with the HTTP service and the system logger.
 * Neither the HTTP service nor the logger is owned by what is passed.
 */
#include "connector/internal/remote/discovery-client/discovery_client.h"

#include <string>

#include "connector/config/config.h"
#include "connector/config/constants_r7.h"
#include "tools/logging/system-logger/system_logger.h"
#include "tools/version.h"

namespace discovery_client {

std::shared_ptr<tools::remote::discovery_client::Interface> NewClient(
    const tools::remote::HTTPClientService& http) {
  const config::Config& cfg = config::Get();
  tools::remote::discovery_client::Config identity{
      .FrontURL = "",
      .BackURL = cfg.Module.BackUrl,
      .Name = std::string(config::ServiceName),
      .DisplayName = std::string(config::ServiceDisplayName),
      .Type = std::string(config::ServiceModuleType),
      .DiscoveryAddress = cfg.Discovery.Url,
      .Version = tools::Version(),
  };
  // The system logger lives as long as the process; the client borrows it.
  std::shared_ptr<const tools::Logger> system(std::shared_ptr<void>(), &tools::logging::System());
  // The logger pointer has an empty owner, so releasing its last copy deletes nothing.
  return tools::remote::discovery_client::NewClient(
      &http, std::move(identity), {tools::remote::discovery_client::ClientWithLogger(system)});
}

}  // namespace discovery_client
