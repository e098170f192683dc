#include "connector/config/config.h"

#include <fmt/format.h>

#include "connector/config/constants_r7.h"

namespace config {

Config& Get() {
  static Config cfg;
  return cfg;
}

void Initialize(const std::string& /*path*/) {
  Config& c = Get();
  c.DiscoveryID = 0;
  c.Log = LogConfig{.Lvl = 4, .Path = std::string(DefaultLogPath), .WithResponse = false};
  c.Http = HttpConfig{.Host = "127.0.0.1", .Port = DefaultHTTPPort, .MaxHeaderSize = 0, .ReadTimeout = 0};
  c.RabbitMQ = RabbitMQConfig{.User = "guest", .Password = "tweed", .Host = "127.0.0.1", .Port = "5672", .VHost = ""};
  c.Path = PathConfig{};
  c.Module = ModuleConfig{.BackUrl = fmt::format("http://127.0.0.1:{}", DefaultHTTPPort)};
  c.Discovery = DiscoveryConfig{.Url = "http://127.0.0.1:6011"};
  c.Database = DatabaseConfig{};
  c.Debug = DebugConfig{};
  // Loading the file and the environment over the defaults comes with the
  // configuration loader.
}

}  // namespace config
