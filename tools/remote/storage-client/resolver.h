#pragma once

// Resolver: the seam between the storage client and service discovery.
// Every operation of the client runs as one Do: the resolver supplies the
// storage module's back-end base URL, runs the callback against it, and,
// when the callback asks for a retry, refreshes the URL and tries again.
// The discovery package's DiscoveryWrapper does exactly this (same callback
// shape); one adapter class puts it behind this interface, and the factory
// that builds it is what the client is given in place of a discovery client:
//
//   class WrapperResolver final : public storage_client::Resolver {
//    public:
//     explicit WrapperResolver(std::shared_ptr<discovery_client::DiscoveryWrapper> w)
//         : wrapper_(std::move(w)) {}
//     platform::Error Do(const platform::Context& ctx, const CallbackFunc& fn) override {
//       return wrapper_->Do(ctx, fn);
//     }
//    private:
//     const std::shared_ptr<discovery_client::DiscoveryWrapper> wrapper_;
//   };
//   ResolverFactory resolvers = [discovery](std::string_view name, const tools::Logger& logger) {
//     // The client's logger outlives the client and so the wrapper: not owned.
//     std::shared_ptr<const tools::Logger> unowned(&logger, [](const tools::Logger*) {});
//     return std::make_unique<WrapperResolver>(discovery_client::NewDiscoveryWrapper(
//         discovery, std::string(name), {discovery_client::DiscoveryWithLogger(unowned)}));
//   };

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "tools/logger.h"

namespace tools::remote::storage_client {

class Resolver {
 public:
  // One attempt against base_url. first: the failure is a transport failure
  // and another attempt against a refreshed URL may succeed; second: the
  // attempt's error, empty on success.
  using CallbackFunc = std::function<std::pair<bool, platform::Error>(
      const platform::Context& ctx, const std::string& base_url)>;

  Resolver() = default;
  virtual ~Resolver() = default;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Runs fn against the resolved base URL, at most three attempts; a retry
  // flag refreshes the URL before the next one. Returns success when an
  // attempt succeeded; otherwise the last attempt's error wrapped with
  // "tools discovery_client DiscoveryWrapper Do failed: attempts ended", or
  // the resolution's own error when the URL cannot be found. Safe for
  // concurrent use.
  [[nodiscard]] virtual platform::Error Do(const platform::Context& ctx,
                                           const CallbackFunc& fn) = 0;
};

// Builds the resolver of the module named service_name, reporting through
// logger (which outlives the resolver).
using ResolverFactory = std::function<std::unique_ptr<Resolver>(std::string_view service_name,
                                                                const tools::Logger& logger)>;

}  // namespace tools::remote::storage_client
