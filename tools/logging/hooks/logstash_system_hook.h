#pragma once

// RabbitmqHook: the system logger's broker destination. It publishes each
// record's line (the same text the file gets) to the log exchange with the
// routing key "logstash.<service>.system", no content properties, and the
// line as the body. The publication is synchronous and retried while the
// broker is away, so the log call waits until the line is shipped.
//
// Records about a publication must not be shipped again: the hook publishes
// with a context that carries the suppression mark, and a record logged with
// such a context (by the publisher, its back-off, or anything they call)
// reaches the file and standard output only. Safe for concurrent use.

#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/log/entry.h"
#include "platform/log/hook.h"
#include "tools/remote/logs-producer/producer.h"

namespace tools::logging::hooks {

class RabbitmqHook final : public platform::log::Hook {
 public:
  RabbitmqHook(std::shared_ptr<remote::logs_producer::LogsPublisher> logs_publisher,
               std::string key)
      : logsPublisher_(std::move(logs_publisher)), key_(std::move(key)) {}

  // All seven levels.
  std::vector<platform::log::Level> Levels() const override;
  // Publishes the record's line unless its context carries the mark.
  platform::Error Fire(platform::log::Entry& entry) override;

  const std::string& key() const { return key_; }

 private:
  const std::shared_ptr<remote::logs_producer::LogsPublisher> logsPublisher_;
  const std::string key_;
};

// The routing key of a service's log lines: "logstash.<service>.system".
std::string LogsRoutingKey(std::string_view service_name);

// ctx with the suppression mark: records logged with it are not shipped.
platform::Context WithoutShipping(const platform::Context& ctx);
// Whether ctx carries the suppression mark.
bool ShippingSuppressed(const platform::Context& ctx);

}  // namespace tools::logging::hooks
