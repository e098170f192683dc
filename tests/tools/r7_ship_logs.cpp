// r7-ship-logs: logs each argument as an info line through the system logger
// in its shipping configuration, as the service does once registered: to the
// log file, standard output and the broker's "logstash" exchange with the
// routing key logstash.r7-office.system. For trying log shipping by hand.
//
//   R7_RABBIT_PASSWORD=guest r7-ship-logs --port 5672 --user guest "hello broker"
//
// The password comes from the environment, never from the command line.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "connector/internal/di/ampq_layer.h"
#include "tools/logging/system-logger/system_logger.h"

int main(int argc, char** argv) {
  config::RabbitMQConfig cfg{.User = "guest", .Password = "guest", .Host = "127.0.0.1",
                             .Port = "5672", .VHost = "/"};
  if (const char* p = std::getenv("R7_RABBIT_PASSWORD")) cfg.Password = p;
  std::string log_path = "r7-ship-logs.log";
  std::vector<std::string> lines;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 < argc && (a == "--host" || a == "--port" || a == "--user" || a == "--vhost" ||
                         a == "--log")) {
      std::string v = argv[++i];
      if (a == "--host") cfg.Host = v;
      if (a == "--port") cfg.Port = v;
      if (a == "--user") cfg.User = v;
      if (a == "--vhost") cfg.VHost = v;
      if (a == "--log") log_path = v;
    } else {
      lines.emplace_back(a);
    }
  }
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(30));
  auto conn = di::provideRabbit(ctx, cfg);
  cancel();
  if (!conn) {
    std::fprintf(stderr, "r7-ship-logs: %s\n", conn.error().Text().c_str());
    return 1;
  }
  using tools::logging::system_logger::InitializeSystemLogger;
  if (auto err = InitializeSystemLogger(log_path, "r7-office", platform::log::Level::kInfo, *conn, 1)) {
    std::fprintf(stderr, "r7-ship-logs: %s\n", err.Text().c_str());
    return 1;
  }
  for (const std::string& line : lines) {
    tools::logging::System().InfofWithCtx(platform::Background(), "{}", line);
  }
  // Back to local destinations, so that the connection's own records about
  // its close are not shipped.
  tools::logging::system_logger::DefaultSystemLoggerInit(log_path, "r7-office",
                                                         platform::log::Level::kInfo);
  // Publications are queued to the connection's I/O task; closing the
  // connection sends them before the close handshake.
  auto [close_ctx, cancel_close] =
      platform::WithTimeout(platform::Background(), std::chrono::seconds(10));
  (*conn)->Close(close_ctx);
  cancel_close();
  return 0;
}
