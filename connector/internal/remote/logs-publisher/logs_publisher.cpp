/*
 * Passes the connection to the toolkit's log publisher factory and returns the publisher, or the
 * factory's error wrapped with a prefix that tells which step failed.
 */
#include "connector/internal/remote/logs-publisher/logs_publisher.h"

namespace logs_publisher {

platform::Result<std::shared_ptr<tools::remote::logs_producer::LogsPublisher>> NewLogsPublisher(
    std::shared_ptr<tools::rabbitmq::Connection> conn) {
  auto publisher = tools::remote::logs_producer::NewLogsPublisher(std::move(conn));
  if (!publisher) {
    return platform::Fail(
        platform::Wrap(publisher.error(), "logs_publisher NewLogsPublisher NewLogsPublisher failed"));
  }
  return publisher;
}

}  // namespace logs_publisher
