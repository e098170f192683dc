#pragma once

// Resolver: the seam between the storage client and service discovery.
// Every operation of the client runs as one Do: the resolver supplies the
// storage module's back-end base URL, runs the callback against it, and,
// when the callback asks for a retry, refreshes the URL and tries again.
// The discovery package's DiscoveryWrapper does exactly this; a one-class
// adapter puts it behind this interface:
//
//   class DiscoveryResolver final : public storage_client::Resolver {
//    public:
//     explicit DiscoveryResolver(discovery_client::DiscoveryWrapper w) : w_(std::move(w)) {}
//     platform::Error Do(const platform::Context& ctx, const CallbackFunc& fn) override {
//       return w_.Do(ctx, fn);
//     }
//    private:
//     discovery_client::DiscoveryWrapper w_;
//   };
//
// and a ResolverFactory builds one per client for the module it is given
// ("file-storage") with the client's logger.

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
