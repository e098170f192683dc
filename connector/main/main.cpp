// The r7-office service: the R7-Office connector of the analytics platform.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "connector/cmd/cli.h"
#include "connector/cmd/echo.h"
#include "connector/cmd/init_version.h"
#include "connector/cmd/run.h"
#include "connector/config/config.h"
#include "connector/config/constants_r7.h"
#include "connector/internal/tools/tracer/tracer.h"
#include "platform/lifecycle/terminator.h"
#include "platform/memory/release.h"
#include "tools/logging/system-logger/system_logger.h"
#include "tools/version.h"

int main(int argc, char** argv) {
  // Memory a load frees goes back to the system (see release.h).
  platform::memory::ConfigureAllocator();
  // Before any thread starts, so that only the terminator receives them;
  // until the terminator exists, they end a start-up that is stuck.
  platform::BlockTerminationSignals();
  if (platform::Error err = platform::WatchStartupSignals()) {
    fmt::print(stderr, "{}\n", err.Text());
    return 1;
  }

  if (platform::Error err = cmd::initVersion()) {
    fmt::print(stderr, "{}\n", err.Text());
    return 1;
  }

  cmd::ParseOutcome parsed = cmd::ParseArgs(argc, argv);
  if (!parsed.args) return parsed.exit_status;
  const cmd::Args& args = *parsed.args;

  config::Initialize(args.Config);
  tracer::InitTracer();
  tools::logging::system_logger::DefaultSystemLoggerInit(
      config::Get().Log.Path, config::ServiceName,
      static_cast<platform::log::Level>(config::Get().Log.Lvl));

  switch (args.command) {
    case cmd::Args::Command::kRun:
      cmd::Run();
      // A shutdown hook that overran its limit may still be running; ending
      // here without static destructors keeps it from racing them.
      std::fflush(nullptr);
      std::_Exit(0);
    case cmd::Args::Command::kEcho:
      cmd::Echo(args.Format);
      break;
    case cmd::Args::Command::kVersion:
      fmt::print("Version: {}\n", tools::Version());
      break;
  }
  return 0;
}
