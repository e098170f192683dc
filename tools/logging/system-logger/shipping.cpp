// The system logger's shipping configuration: the local destinations plus
// the broker.

#include <fmt/format.h>

#include "tools/logging/hooks/local_hooks.h"
#include "tools/logging/hooks/logstash_system_hook.h"
#include "tools/logging/system-logger/system_logger.h"
#include "tools/remote/logs-producer/producer.h"
#include "tools/version.h"

namespace tools::logging::system_logger {

platform::Error InitializeSystemLogger(std::string_view log_path, std::string_view service_name,
                                       Level level, std::shared_ptr<rabbitmq::Connection> conn,
                                       std::uint64_t instance_id) {
  // Made before anything else is touched: NewSystemLogger below changes the live logger at once,
  // so a failure has to return ahead of it.
  auto publisher = remote::logs_producer::NewLogsPublisher(std::move(conn));
  if (!publisher) {
    return platform::Error::New(
        fmt::format("Fail to initialize logPublisher, error: {}", publisher.error().Text()));
  }
  // Hooks are called in list order, so the broker stands last: its call can wait through an
  // outage, and by then the file and standard output already have the line.
  std::vector<std::shared_ptr<platform::log::Hook>> destinations = {
      hooks::NewFileHook(hooks::LogFileOptions(std::string(log_path))),
      hooks::NewStdoutHook(),
      std::make_shared<hooks::RabbitmqHook>(std::move(*publisher),
                                            hooks::LogsRoutingKey(service_name)),
  };
  // Two steps: NewSystemLogger switches threshold and destinations and returns a record with the
  // service fields, and Replace then makes that record the base. Without Replace, lines would
  // reach the new destinations but lack the new fields.
  System().Replace(NewSystemLogger(service_name, instance_id, Version(), level, destinations));
  return {};
}

}  // namespace tools::logging::system_logger
