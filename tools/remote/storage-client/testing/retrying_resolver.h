#pragma once

// RetryingResolver: a Resolver for tests that behaves as the discovery
// wrapper does (three attempts; a lookup before the first when nothing is
// cached and after every failure with the retry flag; "attempts ended"
// around the last error), with a lookup function in place of discovery.
// Counts lookups and attempts and keeps every attempt's error. Safe for
// concurrent use.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/remote/storage-client/resolver.h"

namespace tools::remote::storage_client::testing {

class RetryingResolver final : public Resolver {
 public:
  // lookup: the storage module's base URL as discovery would answer it.
  explicit RetryingResolver(std::function<std::string()> lookup) : lookup_(std::move(lookup)) {}

  platform::Error Do(const platform::Context& ctx, const CallbackFunc& fn) override {
    platform::Error last;
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string base;
      {
        std::lock_guard lock(mu_);
        if (cached_.empty()) RestoreLocked();
        base = cached_;
        ++attempts_;
      }
      auto [retry, err] = fn(ctx, base);
      {
        std::lock_guard lock(mu_);
        errors_.push_back(err);
      }
      last = err;
      if (!err && !retry) return {};
      if (!err) continue;
      if (!retry) break;
      std::lock_guard lock(mu_);
      RestoreLocked();
    }
    return platform::Wrap(last, "tools discovery_client DiscoveryWrapper Do failed: attempts ended");
  }

  int lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }
  int attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  std::vector<platform::Error> errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  void RestoreLocked() {
    ++lookups_;
    cached_ = lookup_();
  }

  const std::function<std::string()> lookup_;
  mutable std::mutex mu_;
  std::string cached_;                   // guarded by mu_
  int lookups_ = 0;                      // guarded by mu_
  int attempts_ = 0;                     // guarded by mu_
  std::vector<platform::Error> errors_;  // guarded by mu_
};

}  // namespace tools::remote::storage_client::testing
