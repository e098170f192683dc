#pragma once

// The connector's discovery client: the toolkit's client with this
// service's identity (name "r7-office", display name "R7-office", type
// "plugin_api", the configured module.back_url and the service version),
// discovery at the configured discovery.url, logging through the system
// logger.

#include <memory>

#include "tools/remote/discovery-client/client.h"
#include "tools/remote/http_client_service.h"

namespace discovery_client {

// Reads the configuration when called; http must outlive the client.
std::shared_ptr<tools::remote::discovery_client::Interface> NewClient(
    const tools::remote::HTTPClientService& http);

}  // namespace discovery_client
