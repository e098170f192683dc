// The cost of one access-log record through the system logger: formatting
// the line for each destination and writing it, to the rotating log file and
// to a file standing in for standard output, from one or several threads;
// and the same with destinations that discard the bytes, which leaves the
// record's own cost.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/log/writer_hook.h"
#include "tools/logging/hooks/local_hooks.h"
#include "tools/logging/system-logger/system_logger.h"

namespace {

namespace sl = tools::logging::system_logger;

class DiscardWriter final : public platform::log::Writer {
 public:
  platform::Error Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
};

std::vector<platform::log::Level> AllLevels() {
  return {platform::log::kAllLevels.begin(), platform::log::kAllLevels.end()};
}

// Installs destinations: real files under a scratch directory, or discards.
void Install(bool real) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/r7-log-bench.XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  std::vector<std::shared_ptr<platform::log::Hook>> hooks;
  if (real) {
    std::filesystem::remove(dir + "/r7.log");
    std::filesystem::remove(dir + "/stdout.log");
    hooks.push_back(tools::logging::hooks::NewFileHook(tools::logging::hooks::LogFileOptions(dir + "/r7.log")));
    const int fd = ::open((dir + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    hooks.push_back(std::make_shared<platform::log::WriterHook>(std::make_shared<platform::log::FdWriter>(fd), AllLevels()));
  } else {
    for (int i = 0; i < 2; ++i) {
      hooks.push_back(std::make_shared<platform::log::WriterHook>(std::make_shared<DiscardWriter>(), AllLevels()));
    }
  }
  tools::logging::System().Replace(sl::NewSystemLogger("r7-office", 0, "2.5.1", platform::log::Level::kInfo, hooks));
}

void AccessLine(benchmark::State& state, bool real) {
  if (state.thread_index() == 0) Install(real);
  const platform::Context ctx = platform::Background();
  const std::string line = "incoming request | StatusCode=200 | Method=GET | Path=/api/v1/info";
  for (auto _ : state) tools::logging::System().InfolnWithCtx(ctx, line);
}

void BM_AccessLineToFiles(benchmark::State& state) { AccessLine(state, true); }
void BM_AccessLineDiscarded(benchmark::State& state) { AccessLine(state, false); }
BENCHMARK(BM_AccessLineToFiles)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_AccessLineDiscarded)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
