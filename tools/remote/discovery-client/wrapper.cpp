/*
 * Runs a callback against the base URL of one named service and looks that URL up again when the
 * callback fails and asks for a retry. Do gets the URL from getURL, which returns the cached one
 * or has restoreURL fetch it first. One caller refreshes at a time, while the others wait in
 * cachedURL and share the outcome. restoreMu_ guards the refresh flag and the last refresh error,
 * urlRM_ guards the cached URL, and the two are not held together.
 */
#include "tools/remote/discovery-client/wrapper.h"

#include <fmt/format.h>

#include "tools/backoff.h"
#include "tools/remote/discovery-client/log.h"
#include "tools/remote/logger_transport.h"
#include "tools/server-errors/service_error.h"

namespace tools::remote::discovery_client {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Wrap;
using platform::log::Level;

namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::seconds kRestoreBackoffCeiling{5};

}  // namespace

DiscoveryOption DiscoveryWithLogger(std::shared_ptr<const tools::Logger> logger) {
  return [logger = std::move(logger)](DiscoveryParams& params) { params.logger = logger; };
}

DiscoveryWrapper::DiscoveryWrapper(std::shared_ptr<Interface> discovery_client,
                                   std::string service_name, DiscoveryParams params)
    : discoveryClient_(std::move(discovery_client)),
      serviceName_(std::move(service_name)),
      params_(std::move(params)) {}

std::shared_ptr<DiscoveryWrapper> NewDiscoveryWrapper(std::shared_ptr<Interface> discovery_client,
                                                      std::string service_name,
                                                      const std::vector<DiscoveryOption>& options) {
  DiscoveryParams params{std::chrono::nanoseconds(0), std::make_shared<DefaultLogger>()};
  for (const auto& option : options) option(params);
  // An option may have set a null logger, and Do and refresh both dereference it.
  if (!params.logger) params.logger = std::make_shared<DefaultLogger>();
  return std::make_shared<DiscoveryWrapper>(std::move(discovery_client), std::move(service_name),
                                            std::move(params));
}

Error DiscoveryWrapper::Do(const Context& ctx, const CallbackFunc& fn) {
  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Read anew in each round, so that a URL stored by restoreURL after a failure is the one the
    // next attempt uses.
    auto base_url = getURL(ctx);
    if (!base_url)
      return Wrap(base_url.error(), "tools discovery_client DiscoveryWrapper Do getURL failed");
    auto [retry, err] = fn(ctx, *base_url);
    last = err;
    if (!err) {
      if (!retry) return {};
      continue;
    }
    Logf(*params_.logger, ctx, Level::kError,
         "tools discovery_client DiscoveryWrapper Do failed [{}/{}]: {}", attempt, kAttempts, err);
    if (!retry) break;
    if (Error restore = restoreURL(ctx)) {
      return Wrap(restore, "tools discovery_client DiscoveryWrapper Do restoreURL failed");
    }
  }
  return Wrap(last, "tools discovery_client DiscoveryWrapper Do failed: attempts ended");
}

Result<std::string> DiscoveryWrapper::cachedURL(const Context& ctx) {
  {
    // A refresh is running: its result is the one to use.
    std::unique_lock lock(restoreMu_);
    restoreCv_.wait(lock, ctx.StopToken(), [this] { return !isRestoreInProgress_; });
    // The wait also ends when the context is stopped; a flag that is still set tells that case
    // from a finished refresh.
    if (isRestoreInProgress_) return platform::Fail(ctx.Err());
  }
  std::shared_lock lock(urlRM_);
  return cachedBaseUrl_;
}

Result<std::string> DiscoveryWrapper::getURL(const Context& ctx) {
  auto url = cachedURL(ctx);
  // Empty means that no look-up has stored a URL yet. A later refresh that fails leaves the old
  // URL in place, so it does not lead here.
  if (url && url->empty()) {
    if (Error err = restoreURL(ctx)) {
      url = platform::Fail(err);
    } else {
      url = cachedURL(ctx);
      // The refresh this call waited for was another caller's, and it failed.
      if (url && url->empty()) url = platform::Fail(lastRestoreError());
    }
  }
  if (!url) {
    return platform::Fail(
        Wrap(url.error(), "tools discovery_client DiscoveryWrapper getURL restoreURL failed"));
  }
  return url;
}

Error DiscoveryWrapper::lastRestoreError() {
  std::lock_guard lock(restoreMu_);
  return lastRestoreErr_;
}

Error DiscoveryWrapper::restoreURL(const Context& ctx) {
  {
    std::lock_guard lock(restoreMu_);
    // Another caller is refreshing: the next read waits for its result.
    if (isRestoreInProgress_) return {};
    isRestoreInProgress_ = true;
  }
  // Runs with restoreMu_ released: the look-up may take long, and a waiting caller needs the mutex
  // to return when its own context ends.
  Error err = refresh(ctx);
  {
    std::lock_guard lock(restoreMu_);
    isRestoreInProgress_ = false;
    lastRestoreErr_ = err;
  }
  restoreCv_.notify_all();
  return err;
}

Error DiscoveryWrapper::refresh(const Context& ctx) {
  Context rctx = ctx;
  platform::CancelFunc end_timeout = [] {};
  // A zero timeout adds no deadline, which leaves the caller's context and the backoff to end the
  // look-ups.
  if (params_.Timeout.count() != 0) {
    std::tie(rctx, end_timeout) = platform::WithTimeout(ctx, params_.Timeout);
  }
  // Calls the cancel function on every way out. It holds a reference to end_timeout and so must be
  // declared after it.
  struct EndTimeout {
    platform::CancelFunc& fn;
    ~EndTimeout() { fn(); }
  } end_timeout_guard{end_timeout};

  auto backoff = NewBackoff(kRestoreBackoffCeiling, {BackoffWithLogger(params_.logger)});
  while (true) {
    auto found = discoveryClient_->Discovery(rctx, serviceName_);
    if (found) {
      std::unique_lock write(urlRM_);
      cachedBaseUrl_ = found->BackURL;
      return {};
    }
    Logf(*params_.logger, rctx, Level::kWarning,
         "tools discovery_client restoreURL Discovery failed: {}", found.error());
    // No error here means another look-up. An error ends the loop, and the caller gets the 502
    // error in its place; the reason of the failed look-up is found only in the log.
    if (Error err = backoff->BackoffRetry(rctx)) {
      Error unreachable = server_errors::NewServiceError({
          .Type = server_errors::ErrBadGateway,
          .Title = "Bad gateway",
          .Message = fmt::format("{} can't be reached", serviceName_),
          .HttpCode = 502,
      });
      return Wrap(unreachable,
                  "tools discovery_client DiscoveryWrapper restoreURL BackoffRetry failed");
    }
  }
}

}  // namespace tools::remote::discovery_client
