/*
 * Builds the hooks for the log file and standard output by pairing a writer with the full list of
 * levels. Filtering by level is therefore left to the logger's threshold.
 */
#include "tools/logging/hooks/local_hooks.h"

#include <unistd.h>

#include <vector>

#include "platform/log/writer_hook.h"

namespace tools::logging::hooks {
namespace {

// The braces pick the vector's range constructor, since the iterators are not themselves levels.
std::vector<platform::log::Level> AllLevels() {
  return {platform::log::kAllLevels.begin(), platform::log::kAllLevels.end()};
}

}  // namespace

platform::log::RotatingFileOptions LogFileOptions(std::string path) {
  return {.filename = std::move(path),
          .max_size = kLogFileMaxSize,
          .max_backups = 3,
          .max_age_days = 28,
          .local_time = false,
          .compress = true};
}

// Each call opens its own RotatingFile object, so rotation state is not shared between two hooks
// made for one path.
std::shared_ptr<platform::log::Hook> NewFileHook(platform::log::RotatingFileOptions options) {
  return std::make_shared<platform::log::WriterHook>(
      std::make_shared<platform::log::RotatingFile>(std::move(options)), AllLevels());
}

std::shared_ptr<platform::log::Hook> NewStdoutHook() {
  return std::make_shared<platform::log::WriterHook>(
      std::make_shared<platform::log::FdWriter>(STDOUT_FILENO), AllLevels());
}

}  // namespace tools::logging::hooks
