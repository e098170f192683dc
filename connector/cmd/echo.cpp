/*
 * Renders the header and the whole configuration into one string first, then writes it in a single
 * call and flushes, so nothing waits in stdout's buffer.
 */
#include "connector/cmd/echo.h"

#include <fmt/format.h>

#include <cstdio>

#include "connector/config/config.h"
#include "connector/config/constants_r7.h"

namespace cmd {

void Echo(const std::string& format) {
  const std::string text = fmt::format("ENV prefix: {} \nDefault config path: {}\n{}\n", config::EnvPrefix,
                                       config::DefaultConfigPath, config::Get().Marshal(format));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace cmd
