#include "platform/log/standard_logger.h"

#include <unistd.h>

#include "platform/log/text_formatter.h"

namespace platform::log {
namespace {

// Writes to standard error, fetched on each write so tests may redirect it.
class StderrWriter final : public Writer {
 public:
  platform::Error Write(std::string_view data) override { return Stderr().Write(data); }
};

}  // namespace

Logger& StandardLogger() {
  static const std::shared_ptr<Logger> logger = Logger::New({
      .level = Level::kInfo,
      .formatter = std::make_shared<TextFormatter>(
          TextFormatterOptions{.colors = ::isatty(STDERR_FILENO) == 1}),
      .out = std::make_shared<StderrWriter>(),
  });
  return *logger;
}

}  // namespace platform::log
