#pragma once

// The connector's file storage client: the toolkit client for this module
// ("r7-office" in the header Module-Name), reporting through the system
// logger, and finding the storage module through discovery.

#include <memory>

#include "tools/remote/http_client_service.h"
#include "tools/remote/storage-client/client.h"
#include "tools/remote/storage-client/resolver.h"

namespace storage_client {

// httpClient must outlive the client; discoveryClient builds the resolver
// of the storage module (an adapter of the discovery client's wrapper).
// Either one missing is a programming error: the process stops with
// "... is nil!".
std::unique_ptr<tools::remote::storage_client::Interface> NewClient(
    tools::remote::HTTPClientService* httpClient,
    const tools::remote::storage_client::ResolverFactory& discoveryClient);

}  // namespace storage_client
