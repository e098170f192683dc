#include "connector/config/config.h"

#include <fmt/format.h>

#include "connector/config/constants_r7.h"

namespace config {
namespace {

// The broker's built-in account, which peers of this service rely on. The
// password lives only here, as the default of rabbit_mq.password, and is
// never printed.
constexpr char kDefaultRabbitUser[] = "guest";
constexpr char kDefaultRabbitPassword[] = "tweed";

}  // namespace

Config& Get() {
  static Config cfg;
  return cfg;
}

void Initialize(const std::string& path) {
  Config& c = Get();
  c.DiscoveryID = 0;
  c.Log = LogConfig{.Lvl = 4, .Path = std::string(DefaultLogPath), .WithResponse = false};
  c.Http = HttpConfig{.Host = "127.0.0.1", .Port = DefaultHTTPPort, .MaxHeaderSize = 0, .ReadTimeout = 0};
  c.RabbitMQ = RabbitMQConfig{
      .User = kDefaultRabbitUser, .Password = kDefaultRabbitPassword, .Host = "127.0.0.1", .Port = "5672", .VHost = ""};
  c.Path = PathConfig{};
  // Computed from the default port, not the configured one: a configuration
  // that moves the port must set module.back_url as well.
  c.Module = ModuleConfig{.BackUrl = fmt::format("http://127.0.0.1:{}", DefaultHTTPPort)};
  c.Discovery = DiscoveryConfig{.Url = "http://127.0.0.1:6011"};
  c.Database = DatabaseConfig{};
  c.Debug = DebugConfig{};

  c.Init(path.empty() ? std::string(DefaultConfigPath) : path, &c, std::string(EnvPrefix));
}

}  // namespace config
