/*
 * Maps levels to string literals, so the returned views never dangle.
 */
#include "platform/log/level.h"

namespace platform::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached by a number cast to Level, such as 7, that matches no case.
  return "unknown";
}

}  // namespace platform::log
