#include "connector/cmd/run.h"

#include <fmt/format.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "connector/internal/di/injector.h"
#include "platform/errors/crash.h"
#include "platform/lifecycle/terminator.h"
#include "platform/sync/task_group.h"
#include "platform/trace/tracer_provider.h"
#include "tools/logging/system-logger/system_logger.h"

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

// A component that cannot be built is a programming error: stop at once.
template <class T>
T* MustGet(platform::Result<T*> component) {
  if (!component) platform::Crash(component.error().Text());
  return *component;
}

void startHttpServer(di::Container& container, platform::TaskGroup& group,
                     platform::Terminator& terminator) {
  http_api::Server* server = MustGet(container.HttpServer());
  platform::Error started = group.Go([server](const platform::Context& ctx) -> platform::Error {
    platform::Error err = server->Start(ctx);
    if (err) {
      tools::logging::System().WithContext(ctx).Error(err.Text());
      return platform::Wrap(err, "cmd startHttpServer Start failed");
    }
    return {};
  });
  if (started) {
    // Without its serving task the service would run doing nothing.
    tools::logging::System()
        .WithContext(group.context())
        .Fatalf("cmd startHttpServer Go failed: {}", started.Text());
  }
  terminator.RegisterHook("httpServer", 2, kHookLimit, [server](const platform::Context& ctx) {
    if (platform::Error err = server->Shutdown(ctx)) {
      tools::logging::System().WithContext(ctx).Error(err.Text());
    }
  });
  // The loads end with their requests anyway; this bounds the wait for
  // them before the components they use are torn down.
  plugin_service::Interface& loads = container.PluginService();
  terminator.RegisterHook("loads", 2, kHookLimit, [&loads](const platform::Context& ctx) {
    if (platform::Error err = loads.Shutdown(ctx)) {
      tools::logging::System().WithContext(ctx).Error(err.Text());
    }
  });
}

}  // namespace

void Run() {
  runtimeConfig();
  di::Container container;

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

  startHttpServer(container, group, terminator);

  if (platform::Error err = terminator.Wait(run_ctx, kShutdownLimit)) {
    tools::logging::System().WithContext(run_ctx).Fatalf("cmd - Run Wait failed: {}", err.Text());
  }
  run_span->End();
}

}  // namespace cmd
