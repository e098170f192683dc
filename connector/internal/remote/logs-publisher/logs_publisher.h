#pragma once

// The assembly's own constructor of a log publisher. Nothing in the service
// asks for it: the system logger makes the log publisher it ships with.

#include <memory>

#include "platform/errors/error.h"
#include "tools/rabbitmq/connection.h"
#include "tools/remote/logs-producer/producer.h"

namespace logs_publisher {

// A log publisher on conn; a failure is wrapped with "logs_publisher
// NewLogsPublisher NewLogsPublisher failed".
platform::Result<std::shared_ptr<tools::remote::logs_producer::LogsPublisher>> NewLogsPublisher(
    std::shared_ptr<tools::rabbitmq::Connection> conn);

}  // namespace logs_publisher
