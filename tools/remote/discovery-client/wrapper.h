#pragma once

// DiscoveryWrapper: calls another platform module whose back-end address is
// found through discovery. The address is looked up on first use, cached,
// and looked up again when a call fails in transport:
//
//   auto storage = NewDiscoveryWrapper(discovery, "storage", {DiscoveryWithLogger(logger)});
//   platform::Error err = storage->Do(ctx, [&](const platform::Context& ctx,
//                                              const std::string& base_url) {
//     auto resp = http.R().SetContext(ctx).Get(base_url + "/api/v1/files");
//     if (!resp) return std::pair{true, resp.error()};   // retry on a fresh address
//     ...
//     return std::pair{false, platform::Error{}};
//   });
//
// Shared by all tasks of its owner and safe for concurrent use: one refresh
// runs at a time, and callers that meet a running refresh wait for it
// instead of asking discovery themselves.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "tools/logger.h"
#include "tools/remote/discovery-client/client.h"

namespace tools::remote::discovery_client {

// An operation against the resolved base URL. first: the retry flag (a
// transport failure: try again on a refreshed URL); second: the error.
using CallbackFunc = std::function<std::pair<bool, platform::Error>(const platform::Context& ctx,
                                                                    const std::string& base_url)>;

struct DiscoveryParams {
  // Bounds each refresh on top of the caller's context; 0: no bound.
  std::chrono::nanoseconds Timeout{0};
  std::shared_ptr<const tools::Logger> logger;
};

using DiscoveryOption = std::function<void(DiscoveryParams&)>;

// Logs through logger instead of the default logger of outbound clients.
DiscoveryOption DiscoveryWithLogger(std::shared_ptr<const tools::Logger> logger);

class DiscoveryWrapper {
 public:
  DiscoveryWrapper(std::shared_ptr<Interface> discovery_client, std::string service_name,
                   DiscoveryParams params);
  DiscoveryWrapper(const DiscoveryWrapper&) = delete;
  DiscoveryWrapper& operator=(const DiscoveryWrapper&) = delete;

  // Runs fn against the module's base URL, up to three attempts. An error
  // with the retry flag refreshes the URL before the next attempt (also
  // after the last, so the next call starts from a fresh URL); an error
  // without it ends the attempts. Errors: "tools discovery_client
  // DiscoveryWrapper Do getURL failed" / "... Do restoreURL failed" around a
  // failed look-up (whose chain holds a 502 ServiceError), "... Do failed:
  // attempts ended" around the last attempt's error.
  platform::Error Do(const platform::Context& ctx, const CallbackFunc& fn);

  // The cached base URL, looked up first when there is none yet.
  platform::Result<std::string> getURL(const platform::Context& ctx);
  // Looks the module up in discovery, with back-off (ceiling 5 s) until it
  // answers or the context ends, and caches its back_url. When a refresh is
  // already running, returns at once: the next read of the URL waits for
  // that refresh. On failure the cache is kept and the error carries a 502
  // ServiceError "<name> can't be reached".
  platform::Error restoreURL(const platform::Context& ctx);

 private:
  // The cached URL, once a running refresh has finished; ctx's error when
  // ctx ends first.
  platform::Result<std::string> cachedURL(const platform::Context& ctx);
  // The look-up of restoreURL, with its back-off and bound.
  platform::Error refresh(const platform::Context& ctx);
  // The outcome of the last refresh that ended.
  platform::Error lastRestoreError();

  const std::shared_ptr<Interface> discoveryClient_;
  const std::string serviceName_;
  std::string cachedBaseUrl_;  // guarded by urlRM_, written only by a refresh
  const DiscoveryParams params_;
  // A refresh is running; guarded by restoreMu_, waited on with restoreCv_.
  bool isRestoreInProgress_ = false;
  platform::Error lastRestoreErr_;  // guarded by restoreMu_
  std::mutex restoreMu_;
  std::condition_variable_any restoreCv_;
  mutable std::shared_mutex urlRM_;
};

// A wrapper for service_name over discovery_client with no refresh timeout
// and the DefaultLogger, then the options applied in order.
std::shared_ptr<DiscoveryWrapper> NewDiscoveryWrapper(
    std::shared_ptr<Interface> discovery_client, std::string service_name,
    const std::vector<DiscoveryOption>& options = {});

}  // namespace tools::remote::discovery_client
