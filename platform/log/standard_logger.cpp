/*
 * Builds the default logger on the first call; initialisation of a function-local static is
 * thread-safe, and later calls return the same object.
 */
#include "platform/log/standard_logger.h"

#include <unistd.h>

#include "platform/log/text_formatter.h"

namespace platform::log {

Logger& StandardLogger() {
  static const std::shared_ptr<Logger> logger = Logger::New({
      .level = Level::kInfo,
      .formatter = std::make_shared<TextFormatter>(
          TextFormatterOptions{.colors = ::isatty(STDERR_FILENO) == 1}),
      .out = std::make_shared<FdWriter>(STDERR_FILENO),
  });
  return *logger;
}

}  // namespace platform::log
