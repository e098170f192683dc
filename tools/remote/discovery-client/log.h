#pragma once

// Logging at a given level through the toolkit's logger primitive, for the
// discovery client, its wrapper and the registration service.

#include <fmt/format.h>

#include "platform/context/context.h"
#include "platform/log/level.h"
#include "tools/logger.h"

namespace tools::remote::discovery_client {

template <class... A>
void Logf(const tools::Logger& logger, const platform::Context& ctx, platform::log::Level level,
          fmt::format_string<A...> format, const A&... a) {
  logger.VLogWithCtx(ctx, level, format, fmt::make_format_args(a...));
}

}  // namespace tools::remote::discovery_client
