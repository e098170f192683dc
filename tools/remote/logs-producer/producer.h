#pragma once

// LogsPublisher: the publisher of log lines to the platform's log exchange,
// the topic exchange "logstash" (not durable, not auto-deleted, not
// internal, no arguments), declared on every new channel. Failed
// publications are retried with the back-off until they succeed, the
// publisher's connection is closed or the caller's context ends; the
// publisher itself logs nothing, so its own records cannot loop back into
// it. Safe for concurrent use.

#include <memory>
#include <string>

#include "platform/amqp/message.h"
#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "tools/rabbitmq/connection.h"
#include "tools/rabbitmq/publisher.h"

namespace tools::remote::logs_producer {

// The exchange log lines go to.
inline constexpr const char* kLogsExchange = "logstash";

class LogsPublisher {
 public:
  explicit LogsPublisher(std::shared_ptr<rabbitmq::Publisher> publisher)
      : publisher_(std::move(publisher)) {}

  [[nodiscard]] platform::Error Publish(const platform::Context& ctx, const std::string& key,
                                        bool mandatory, bool immediate,
                                        const platform::amqp::Publishing& msg) const {
    return publisher_->Publish(ctx, key, mandatory, immediate, msg);
  }
  bool Broken() const { return publisher_->Broken(); }
  [[nodiscard]] platform::Error Close() const { return publisher_->Close(); }

 private:
  const std::shared_ptr<rabbitmq::Publisher> publisher_;
};

// A log publisher on conn. Fails, wrapped with "tools logs_producer
// NewLogsPublisher LogsPublisher failed", when the channel cannot be opened
// or the broker refuses the exchange declaration.
platform::Result<std::shared_ptr<LogsPublisher>> NewLogsPublisher(
    std::shared_ptr<rabbitmq::Connection> conn);

}  // namespace tools::remote::logs_producer
