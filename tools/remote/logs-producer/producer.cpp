#include "tools/remote/logs-producer/producer.h"

#include <utility>

namespace tools::remote::logs_producer {

platform::Result<std::shared_ptr<LogsPublisher>> NewLogsPublisher(
    std::shared_ptr<rabbitmq::Connection> conn) {
  rabbitmq::ExchangeParams exchange{.Name = kLogsExchange, .Kind = "topic"};
  // An empty logger configuration: the publisher falls back to discarding
  // its records, so neither publications nor back-off waits are logged.
  auto publisher = rabbitmq::Publisher::NewPublisher(
      std::move(conn), exchange,
      {rabbitmq::PublisherWithRetries(), rabbitmq::PublisherWithLogger(rabbitmq::LoggerConfig{})});
  if (!publisher) {
    return platform::Fail(
        platform::Wrap(publisher.error(), "tools logs_producer NewLogsPublisher LogsPublisher failed"));
  }
  return std::make_shared<LogsPublisher>(std::move(*publisher));
}

}  // namespace tools::remote::logs_producer
