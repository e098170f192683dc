#include "tools/remote/discovery-service/service.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/sync/task_group.h"
#include "tools/backoff.h"
#include "tools/logging/system-logger/system_logger.h"

namespace tools::remote::discovery_service {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Wrap;

namespace {

constexpr std::chrono::seconds kRegisterBackoffCeiling{15};

// The system logger lives as long as the process; the back-off borrows it.
std::shared_ptr<const tools::Logger> SystemLogger() {
  return std::shared_ptr<const tools::Logger>(std::shared_ptr<void>(), &tools::logging::System());
}

class service final : public Interface {
 public:
  service(std::shared_ptr<discovery_client::Interface> client, std::int64_t heartbeat_interval)
      : client_(std::move(client)), heartbeatInterval_(heartbeat_interval) {}

  ~service() override { stopHeartbeat(); }

  Result<std::uint64_t> Register(const Context& ctx, const RegisterParams& params) override {
    auto id = registerOnce(ctx, params);
    if (!id) return id;
    std::lock_guard lock(mu_);
    // A second registration replaces the first one's heartbeat.
    stopHeartbeatLocked();
    auto [hctx, cancel] = platform::WithCancel(ctx);
    try {
      heartbeat_ = std::thread([this, hctx, params] {
        (void)platform::CatchPanic([&] {
          heartbeatLoop(hctx, params);
          return Error{};
        });
      });
    } catch (const std::system_error& e) {
      cancel();
      return platform::Fail(platform::Errorf(
          "discovery_service service Register heartbeat start failed: {}", e.what()));
    }
    cancelHeartbeat_ = std::move(cancel);
    return id;
  }

  bool Deregister(const Context& ctx, const std::string& address, std::uint64_t id) override {
    bool ok = client_->Deregister(ctx, address, id);
    if (!ok) {
      tools::logging::System().ErrorfWithCtx(
          ctx, "discovery_service service Deregister Deregister failed");
    }
    stopHeartbeat();
    return ok;
  }

 private:
  // The registration loop: register, then have discovery check the module;
  // wait with back-off after a refusal or a failed check, until both succeed
  // or ctx ends.
  Result<std::uint64_t> registerOnce(const Context& ctx, const RegisterParams& params) {
    auto backoff = NewBackoff(kRegisterBackoffCeiling, {BackoffWithLogger(SystemLogger())});
    while (true) {
      auto [ok, id] = client_->Register(ctx, params.Address, params.RoleModel);
      if (ok) {
        if (client_->HealthCheckMe(ctx)) return id;
        if (Error err = backoff->BackoffRetry(ctx)) {
          Error wrapped = Wrap(
              err, "discovery_service service register HealthCheck failed: please, check back_url");
          tools::logging::System().ErrorfWithCtx(ctx, "{}", wrapped);
          return platform::Fail(wrapped);
        }
        continue;
      }
      if (Error err = backoff->BackoffRetry(ctx)) {
        Error wrapped = Wrap(err, "discovery_service service register BackoffRetry failed");
        tools::logging::System().ErrorfWithCtx(ctx, "{}", wrapped);
        return platform::Fail(wrapped);
      }
    }
  }

  // Beats every heartbeatInterval seconds, the first one interval after the
  // start, until ctx ends. A beat that finds the module unknown registers it
  // again; other failures are logged and the next tick beats again.
  void heartbeatLoop(const Context& ctx, const RegisterParams& params) {
    const auto interval = std::chrono::seconds(std::max<std::int64_t>(heartbeatInterval_, 1));
    auto next = platform::Clock::now() + interval;
    while (true) {
      auto wait = std::max(platform::Clock::duration::zero(), next - platform::Clock::now());
      if (ctx.WaitFor(wait)) return;
      // Like a ticker, ticks missed during a slow beat are dropped.
      const auto now = platform::Clock::now();
      while (next <= now) next += interval;

      Error err = client_->Heartbeat(ctx);
      if (!err) continue;
      if (ctx.Done()) return;
      if (platform::Is(err, discovery_client::ErrServiceNotRegistered)) {
        // The new identifier is not kept: the owner still holds the first.
        if (auto again = registerOnce(ctx, params); !again) {
          tools::logging::System().WarningfWithCtx(
              ctx, "discovery_client client Register register failed: {}", again.error());
        }
        continue;
      }
      tools::logging::System().WarningfWithCtx(
          ctx, "discovery_client client Register heartbeat failed: {}", err);
    }
  }

  void stopHeartbeat() {
    std::lock_guard lock(mu_);
    stopHeartbeatLocked();
  }

  // The task ends soon after its context does: every wait in it (the tick,
  // the calls to discovery, the back-off) is bounded by that context.
  void stopHeartbeatLocked() {
    if (cancelHeartbeat_) cancelHeartbeat_();
    cancelHeartbeat_ = nullptr;
    if (heartbeat_.joinable()) heartbeat_.join();
  }

  const std::shared_ptr<discovery_client::Interface> client_;
  const std::int64_t heartbeatInterval_;
  std::mutex mu_;
  platform::CancelFunc cancelHeartbeat_;  // guarded by mu_; empty before a registration
  std::thread heartbeat_;                 // guarded by mu_
};

}  // namespace

std::unique_ptr<Interface> New(std::shared_ptr<discovery_client::Interface> client,
                               std::int64_t heartbeat_interval) {
  return std::make_unique<service>(std::move(client), heartbeat_interval);
}

}  // namespace tools::remote::discovery_service
