/*
 * Keeps the process-wide logger: a base record behind an atomic pointer, from which log calls
 * derive their own records. System creates it on first use from New, with no destinations.
 * Initialisation then runs NewSystemLogger, which adjusts the logger under the current base and
 * returns an extended record, followed by Replace, which installs it.
 */
#include "tools/logging/system-logger/system_logger.h"

#include <string>

#include "platform/log/logger.h"
#include "platform/log/text_formatter.h"
#include "tools/logging/formatters/formatters.h"
#include "tools/logging/hooks/local_hooks.h"
#include "tools/version.h"

namespace tools::logging::system_logger {

SystemLogger::SystemLogger(Entry base) : base_(std::make_shared<const Entry>(std::move(base))) {}

void SystemLogger::Replace(Entry base) {
  base_.store(std::make_shared<const Entry>(std::move(base)));
}

void SystemLogger::VLogWithCtx(const platform::Context& ctx, Level level, fmt::string_view format,
                               fmt::format_args args) const {
  // Holding the pointer for the whole call keeps this base alive even if Replace swaps in another
  // one meanwhile.
  std::shared_ptr<const Entry> base = Base();
  // Checked here too, so a dropped record costs no copy of the base.
  if (!base->logger().IsLevelEnabled(level)) return;
  base->WithContext(ctx).Logv(level, format, args);
}

// The writer gets a copy of the base, so it keeps the fields of that moment after a later Replace.
std::unique_ptr<platform::log::LineWriter> SystemLogger::WriterLevel(Level level) const {
  return std::make_unique<platform::log::LineWriter>(Dup(), level);
}

// Must not call System, directly or through a helper: it runs while System's static is being
// constructed, and entering that again is undefined behaviour.
Entry New() {
  using namespace formatters;
  auto text = std::make_shared<platform::log::TextFormatter>(platform::log::TextFormatterOptions{
      .time_layout = platform::log::TimeLayout::kDateTime,
      .time_key = "time",
      .level_key = "logLevel",
      .message_key = "message",
  });
  auto chain = std::make_shared<WithUserId>(
      std::make_shared<WithTraceId>(std::make_shared<WithDatetime>(std::move(text))));
  // There is no output of its own here; lines leave through the hooks, which are installed later.
  return Entry(platform::log::Logger::New({
      .level = Level::kInfo,
      .formatter = std::move(chain),
      .out = nullptr,
  }));
}

Entry NewSystemLogger(std::string_view service_name, std::uint64_t instance_id,
                      std::string_view service_version, Level level,
                      const std::vector<std::shared_ptr<platform::log::Hook>>& hooks) {
  std::shared_ptr<const Entry> current = System().Base();
  // Threshold and hooks change on the logger in use, before the caller installs the returned
  // record. A record logged in between already goes to the new destinations, with the old base
  // fields.
  current->logger().SetLevel(level);
  current->logger().ReplaceHooks(hooks);
  // Starts from the current base, so other fields it has are carried over. Numbers are stored as
  // text: instance id 42 becomes "42".
  return current->WithFields({{"serviceName", std::string(service_name)},
                              {"serviceVersion", std::string(service_version)},
                              {"instanceID", std::to_string(instance_id)}});
}

void DefaultSystemLoggerInit(std::string_view log_path, std::string_view service_name,
                             Level level) {
  std::vector<std::shared_ptr<platform::log::Hook>> destinations = {
      hooks::NewFileHook(hooks::LogFileOptions(std::string(log_path))),
      hooks::NewStdoutHook(),
  };
  // The local setup has no instance id to give, so the field reads "0".
  System().Replace(NewSystemLogger(service_name, 0, Version(), level, destinations));
}

}  // namespace tools::logging::system_logger

namespace tools::logging {

system_logger::SystemLogger& System() {
  // A function-local static is initialised once even when several threads arrive together, and it
  // is ready for callers that log during static initialisation.
  static system_logger::SystemLogger logger(system_logger::New());
  return logger;
}

}  // namespace tools::logging
