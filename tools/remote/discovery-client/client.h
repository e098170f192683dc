#pragma once

// The client of the platform's discovery service: registration of this
// module, its heartbeat and withdrawal, and look-ups of other modules.
//
//   auto client = NewClient(&http_service, config, {ClientWithLogger(system_logger)});
//   auto [ok, id] = client->Register(ctx, config.DiscoveryAddress, std::nullopt);
//   auto storage = client->Discovery(ctx, "storage");  // storage->BackURL
//
// Each operation builds its URL from a base URL by replacing the path with
// its own (a path in the base URL is dropped, its query stays). Register and
// Deregister take the base URL; the others use Config::DiscoveryAddress.
// The client keeps no mutable state and is safe for concurrent use.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "tools/logger.h"
#include "tools/remote/discovery-client/records.h"
#include "tools/remote/http_client_service.h"

namespace tools::remote::discovery_client {

// The identity of this module and where discovery lives.
struct Config {
  std::string FrontURL;
  std::string BackURL;
  std::string Name;
  std::string DisplayName;
  ModuleType Type;
  std::string DiscoveryAddress;
  std::string Version;
};

// Discovery was asked for a module without a name; no request was sent.
extern const platform::Error ErrEmptyServiceName;  // "empty service name"
// A heartbeat was answered with a status other than 200, 400 or 404.
extern const platform::Error ErrHeartbeatFailed;  // "heartbeat failed"
// A heartbeat was answered 400 or 404: discovery no longer knows this module.
extern const platform::Error ErrServiceNotRegistered;  // "service not registered"

class Interface {
 public:
  virtual ~Interface() = default;

  // DELETE {address}/api/module/v1/discovery/{id}. False on a transport
  // failure (logged at error level); any answer gives true, a status other
  // than 200 with a warning.
  virtual bool Deregister(const platform::Context& ctx, const std::string& address,
                          std::uint64_t id) = 0;
  // GET {DiscoveryAddress}/api/v1/discovery/{name}: the module, on 200.
  virtual platform::Result<ResponseDiscovery> Discovery(const platform::Context& ctx,
                                                        const std::string& name) = 0;
  // GET {DiscoveryAddress}/api/v1/discovery?{filter}: a page of modules, on 200.
  virtual platform::Result<ResponseDiscoveryList> DiscoveryList(const platform::Context& ctx,
                                                                const RequestList& request) = 0;
  // GET {DiscoveryAddress}/metrics: the raw body, on 200.
  virtual platform::Result<std::string> GetGeneralMetrics(const platform::Context& ctx) = 0;
  // Whether discovery answers 200 for the module name; a transport failure
  // is logged as a warning.
  virtual bool HealthCheck(const platform::Context& ctx, const std::string& name) = 0;
  // HealthCheck of this module's own name.
  virtual bool HealthCheckMe(const platform::Context& ctx) = 0;
  // PUT {DiscoveryAddress}/api/module/v1/discovery/{Name}: success on 200,
  // ErrServiceNotRegistered on 400 or 404, ErrHeartbeatFailed otherwise.
  virtual platform::Error Heartbeat(const platform::Context& ctx) = 0;
  // POST {address}/api/module/v1/discovery with the registration body: true
  // on 200, with the identifier of the answer (0 when none was decoded).
  virtual std::pair<bool, std::uint64_t> Register(const platform::Context& ctx,
                                                  const std::string& address,
                                                  const std::optional<RoleModel>& role_model) = 0;
};

// The client under construction, as options see it.
struct ClientSettings {
  std::shared_ptr<const tools::Logger> logger;
};

using ClientOption = std::function<void(ClientSettings&)>;

// Logs through logger instead of the default logger of outbound clients.
ClientOption ClientWithLogger(std::shared_ptr<const tools::Logger> logger);

// A client calling through service's shared HTTP client (service must
// outlive it), with the DefaultLogger unless an option sets another; the
// options are applied in order. A null service stops the process with
// "is nil!" (a fault of the assembly).
std::shared_ptr<Interface> NewClient(const HTTPClientService* service, Config config,
                                     const std::vector<ClientOption>& options = {});

}  // namespace tools::remote::discovery_client
