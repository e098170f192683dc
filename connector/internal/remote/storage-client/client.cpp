/*
 * Checks both inputs and then builds the toolkit's storage client with this service's name and the
 * system logger.
 */
#include "connector/internal/remote/storage-client/client.h"

#include <string>

#include "connector/config/constants_r7.h"
#include "platform/errors/crash.h"
#include "tools/logging/system-logger/system_logger.h"

namespace storage_client {

namespace toolkit = tools::remote::storage_client;

std::unique_ptr<toolkit::Interface> NewClient(tools::remote::HTTPClientService* httpClient,
                                              const toolkit::ResolverFactory& discoveryClient) {
  // The check has to precede the toolkit call, which dereferences the pointer.
  platform::MustNotBeNil(httpClient, "storage_client NewClient httpClient");
  // Catches an empty factory here, at start-up of the client, with a message that names the
  // argument.
  if (!discoveryClient) platform::Crash("storage_client NewClient discoveryClient is nil!");
  return toolkit::NewClient(*httpClient, discoveryClient, std::string(config::ServiceName),
                            {toolkit::ClientWithLogger(tools::logging::System())});
}

}  // namespace storage_client
