#pragma once

// The process-wide default logger: standard error, threshold info, the
// default text form (time, level, msg; RFC 3339 local time), colored when
// standard error is a terminal. For code that has no logger of its own:
// fallback loggers and start-up messages before the service's logger exists.

#include "platform/log/logger.h"

namespace platform::log {

Logger& StandardLogger();

}  // namespace platform::log
