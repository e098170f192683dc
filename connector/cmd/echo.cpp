#include "connector/cmd/echo.h"

#include <fmt/format.h>

#include "connector/config/config.h"
#include "connector/config/constants_r7.h"

namespace cmd {

void Echo(const std::string& /*format*/) {
  // Until the configuration can render itself, show the listening address.
  const auto& c = config::Get();
  fmt::print("ENV prefix: {} \n", config::EnvPrefix);
  fmt::print("Default config path: {}\n", config::DefaultConfigPath);
  fmt::print("{{\"http\": {{\"host\": \"{}\", \"port\": {}}}}}\n", c.Http.Host, c.Http.Port);
}

}  // namespace cmd
