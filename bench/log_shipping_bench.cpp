// Log shipping against a private broker node (bench/log_shipping.sh starts
// one and passes its folder in R7_TEST_BROKER_DIR):
// - BM_Publish: one publication of a typical log line through the log
//   publisher; with several threads, the lines per second one connection
//   sustains. Each run ends with a round trip on the same connection (a
//   channel opened after the last publication), so the frames counted have
//   reached the broker.
// - BM_LogCall: a whole info log call with the file and broker destinations
//   (the file in a temporary folder, no standard output).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/amqp/testing/broker.h"
#include "tools/logging/hooks/local_hooks.h"
#include "tools/logging/hooks/logstash_system_hook.h"
#include "tools/logging/system-logger/system_logger.h"
#include "tools/rabbitmq/connection.h"
#include "tools/remote/logs-producer/producer.h"

namespace {

namespace amqp = platform::amqp;
using tools::remote::logs_producer::LogsPublisher;

struct Shipping {
  std::shared_ptr<tools::rabbitmq::Connection> conn;
  std::shared_ptr<LogsPublisher> publisher;
};

Shipping& Get() {
  static Shipping* s = [] {
    auto broker = amqp::testing::LoadTestBroker();
    if (!broker) {
      std::fprintf(stderr, "log_shipping_bench: %s\n", broker.error().Text().c_str());
      std::exit(1);
    }
    amqp::Config cfg = broker->ClientConfig();
    auto dialed = amqp::Connection::Dial(platform::Background(), cfg);
    if (!dialed) {
      std::fprintf(stderr, "log_shipping_bench: %s\n", dialed.error().Text().c_str());
      std::exit(1);
    }
    auto* s = new Shipping;
    s->conn = tools::rabbitmq::Connection::NewConnection(
        *dialed, [cfg] { return amqp::Connection::Dial(platform::Background(), cfg); },
        {tools::rabbitmq::ConnectionWithLogger(
            {.Logger = std::make_shared<tools::rabbitmq::nopLogger>()})});
    s->publisher = tools::remote::logs_producer::NewLogsPublisher(s->conn).value();
    return s;
  }();
  return *s;
}

// A round trip behind every frame queued so far on the connection.
void Drain(Shipping& s) {
  auto ch = s.conn->Channel(platform::Background());
  if (ch) (void)(*ch)->Close(platform::Background());
}

const std::string kLine =
    "time=\"2026-12-17 21:59:31\" logLevel=info message=\"client request | Duration=152.3ms | "
    "Status=200 OK | Method=GET | URL=http://127.0.0.1:8090/api/2.0/files/@common\" "
    "Datetime=1797544771870 instanceID=1 serviceName=r7-office serviceVersion=2.5.1 "
    "traceId=0af7651916cd43dd8448eb211c80319c\n";

void BM_Publish(benchmark::State& state) {
  Shipping& s = Get();
  amqp::Publishing msg;
  msg.body = kLine;
  auto ctx = platform::Background();
  for (auto _ : state) {
    if (auto err = s.publisher->Publish(ctx, "logstash.r7-office.system", false, false, msg)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  if (state.thread_index() == 0) Drain(s);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLine.size()));
}
BENCHMARK(BM_Publish)->UseRealTime();
BENCHMARK(BM_Publish)->Threads(2)->UseRealTime();
BENCHMARK(BM_Publish)->Threads(8)->UseRealTime();

void BM_LogCall(benchmark::State& state) {
  Shipping& s = Get();
  auto dir = std::filesystem::temp_directory_path() / "r7-log-shipping-bench";
  std::filesystem::create_directories(dir);
  namespace hooks = tools::logging::hooks;
  tools::logging::System().Replace(tools::logging::system_logger::NewSystemLogger(
      "r7-office", 1, "2.5.1", platform::log::Level::kInfo,
      {hooks::NewFileHook(hooks::LogFileOptions((dir / "r7-office.log").string())),
       std::make_shared<hooks::RabbitmqHook>(s.publisher, hooks::LogsRoutingKey("r7-office"))}));
  auto ctx = platform::Background();
  for (auto _ : state) {
    tools::logging::System().InfofWithCtx(ctx, "client request | Duration={} | Status={}",
                                          "152.3ms", "200 OK");
  }
  Drain(s);
  state.SetItemsProcessed(state.iterations());
  tools::logging::System().Replace(tools::logging::system_logger::NewSystemLogger(
      "r7-office", 1, "2.5.1", platform::log::Level::kInfo, {}));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogCall)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
