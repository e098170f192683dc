/*
 * Passes fallback records to the platform's standard logger; a record whose level is disabled is
 * dropped before its message is formatted.
 */
#include "tools/logger.h"

#include "platform/log/standard_logger.h"

namespace tools {

void FallbackLogger::VLogWithCtx(const platform::Context& ctx, platform::log::Level level,
                                fmt::string_view format, fmt::format_args args) const {
  platform::log::Logger& logger = platform::log::StandardLogger();
  if (!logger.IsLevelEnabled(level)) return;
  logger.WithContext(ctx).Logv(level, format, args);
}

}  // namespace tools
