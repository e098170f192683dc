#include "connector/cmd/run.h"

#include <fmt/format.h>
#include <sched.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <cstdio>
#include <thread>

#include "connector/config/config.h"
#include "connector/config/constants_r7.h"
#include "connector/api/http/server.h"
#include "connector/internal/di/injector.h"
#include "platform/errors/crash.h"
#include "platform/lifecycle/terminator.h"
#include "platform/sync/task_group.h"
#include "platform/trace/tracer_provider.h"
#include "tools/logging/system-logger/system_logger.h"
#include "tools/rabbitmq/connection.h"
#include "tools/remote/discovery-service/service.h"

namespace cmd {
namespace {

using namespace std::chrono_literals;

constexpr auto kHookLimit = 10s;
constexpr auto kShutdownLimit = 30s;

// The number of logical CPUs this process may run on.
int runtimeConfig() {
  int cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  if (cpus <= 0) cpus = 1;
  fmt::print("Running with {} CPUs\n", cpus);
  std::fflush(stdout);
  return cpus;
}

// In the main task a component that cannot be built is a programming error:
// stop at once with the container's error.
template <class T>
std::shared_ptr<T> MustGet(platform::di::Container& container) {
  auto component = platform::di::GetFromDI<T>(container);
  if (!component) platform::Crash(component.error().Text());
  return std::move(*component);
}

// Without a task of its own the service would run doing nothing.
void mustGo(platform::TaskGroup& group, std::string_view what,
            std::function<platform::Error(const platform::Context&)> task) {
  if (platform::Error err = group.Go(std::move(task))) {
    tools::logging::System().WithContext(group.context()).Fatalf("cmd {} Go failed: {}", what, err.Text());
  }
}

void startHttpServer(platform::di::Container& container, platform::TaskGroup& group,
                     platform::Terminator& terminator) {
  std::shared_ptr<http_api::Server> server = MustGet<http_api::Server>(container);
  mustGo(group, "startHttpServer", [server](const platform::Context& ctx) -> platform::Error {
    platform::Error err = server->Start(ctx);
    if (err) {
      tools::logging::System().WithContext(ctx).Error(err.Text());
      return platform::Wrap(err, "cmd startHttpServer Start failed");
    }
    return {};
  });
  terminator.RegisterHook("httpServer", 2, kHookLimit, [server](const platform::Context& ctx) {
    if (platform::Error err = server->Shutdown(ctx)) {
      tools::logging::System().WithContext(ctx).Error(err.Text());
    }
  });
  // The loads end with their requests anyway; this bounds the wait for
  // them before the components they use are torn down.
  std::shared_ptr<plugin_service::Interface> loads = MustGet<plugin_service::Interface>(container);
  terminator.RegisterHook("loads", 2, kHookLimit, [loads](const platform::Context& ctx) {
    if (platform::Error err = loads->Shutdown(ctx)) {
      tools::logging::System().WithContext(ctx).Error(err.Text());
    }
  });
}

// Registers with discovery, keeps the id, then dials the broker and adds it
// to the system logger. Withdrawn by the "serviceRegistry" hook with the id
// current at that moment (0 when registration never succeeded).
void registerService(platform::di::Container& container, platform::TaskGroup& group,
                     platform::Terminator& terminator) {
  namespace discovery_service = tools::remote::discovery_service;
  std::shared_ptr<discovery_service::Interface> service = MustGet<discovery_service::Interface>(container);
  mustGo(group, "registerService", [service, &container](const platform::Context& ctx) -> platform::Error {
    config::Config& cfg = config::Get();
    auto id = service->Register(ctx, {.Address = cfg.Discovery.Url, .RoleModel = std::nullopt});
    if (!id) return platform::Wrap(id.error(), "cmd - registerService Register failed");
    tools::logging::System().WithContext(ctx).Info("plugin-service registry success");
    cfg.DiscoveryID.store(*id);
    // The first request for the broker connection: it is dialled now.
    auto conn = platform::di::GetFromDI<tools::rabbitmq::Connection>(container, ctx);
    if (!conn) {
      // The task's error cancels the run; say why the service stops.
      tools::logging::System().WithContext(ctx).Error(conn.error().Text());
      return conn.error();
    }
    if (platform::Error err = tools::logging::system_logger::InitializeSystemLogger(
            cfg.Log.Path, config::ServiceName, static_cast<platform::log::Level>(cfg.Log.Lvl), *conn, *id)) {
      tools::logging::System().WithContext(ctx).Error(err.Text());
      return err;
    }
    return {};
  });
  terminator.RegisterHook("serviceRegistry", 1, kHookLimit, [service](const platform::Context& ctx) {
    const config::Config& cfg = config::Get();
    (void)service->Deregister(ctx, cfg.Discovery.Url, cfg.DiscoveryID.load());
  });
}

}  // namespace

void Run() {
  runtimeConfig();
  std::unique_ptr<platform::di::Container> container = di::MakeInjector();

  // Every context below descends from the run span's, so requests without
  // trace headers share the run's trace.
  auto [run_span_ctx, run_span] = platform::trace::GetTracer("cmd").Start(platform::Background(), "Run");

  auto made = platform::Terminator::New(run_span_ctx,
                                        [](const platform::Context& ctx, std::string_view message) {
                                          tools::logging::System().WithContext(ctx).Info(message);
                                        });
  if (!made) {
    // Without it no signal could stop the service: refuse to start.
    tools::logging::System()
        .WithContext(run_span_ctx)
        .Fatalf("cmd - Run Terminator failed: {}", made.error().Text());
  }
  platform::Terminator& terminator = **made;
  platform::TaskGroup group(terminator.context());
  const platform::Context& run_ctx = group.context();

  startHttpServer(*container, group, terminator);
  registerService(*container, group, terminator);

  if (platform::Error err = terminator.Wait(run_ctx, kShutdownLimit)) {
    tools::logging::System().WithContext(run_ctx).Fatalf("cmd - Run Wait failed: {}", err.Text());
  }
  run_span->End();
}

}  // namespace cmd
