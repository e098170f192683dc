#pragma once

// The service's component assembly: MakeInjector registers one constructor
// per long-lived component with the lazy container of platform/di. Nothing
// is built at registration; `run` asks for the HTTP server (which builds the
// whole HTTP side), then for the registration service, and the registration
// task asks for the broker connection once the service is registered, so the
// broker is dialled only then. The container owns what it built and
// releases it in reverse order of construction.

#include <memory>
#include <string>
#include <vector>

#include "connector/internal/plugin-use-case/interfaces.h"
#include "connector/internal/r7/plugin-service/service.h"
#include "platform/di/container.h"
#include "tools/remote/discovery-client/client.h"
#include "tools/remote/http_client_service.h"
#include "tools/remote/storage-client/client.h"

namespace di {

// The use-case provider's parameter record. FileService is the connector's
// file service over HttpService, a component of its own because it owns the
// load tasks, which the shutdown waits for.
struct Deps {
  std::shared_ptr<tools::remote::storage_client::Interface> StorageClient;
  std::shared_ptr<tools::remote::HTTPClientService> HttpService;
  std::shared_ptr<plugin_service::Interface> FileService;

  static constexpr auto Fields() {
    return std::tuple{&Deps::StorageClient, &Deps::HttpService, &Deps::FileService};
  }
};

// The use-case provider: the R7-Office use case over the file service
// (use_case_r7.cpp). StorageClient is built but not used.
std::shared_ptr<plugin_use_case::Interface> providePluginUseCase(const Deps& deps);

// Makes the container and registers every constructor in its group order:
// broker, HTTP, application, use case. A refused registration (a second
// constructor for a type, a cycle) is written to standard error with the date
// and time, and the process exits with status 1.
std::unique_ptr<platform::di::Container> MakeInjector();

// The quiet discovery lookup paths: a call to one of them that answers 200
// is not logged. One per kind of platform module.
const std::vector<std::string>& DiscoveryLookupPaths();

}  // namespace di
