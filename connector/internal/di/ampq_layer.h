#pragma once

// The broker layer of the assembly: the connection to the message broker.

#include <memory>

#include "connector/config/config.h"
#include "platform/amqp/connection.h"
#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "tools/rabbitmq/connection.h"

namespace di {

// The client settings for the configured broker: host and port, user,
// password and vhost exactly as configured (no address text is built, so
// any character works in them; an empty vhost is the broker's default "/"),
// heartbeat 10 s, locale "en_US". Fails when the port is not a number from
// 1 to 65535. The password goes nowhere but the login.
platform::Result<platform::amqp::Config> rabbitClientConfig(const config::RabbitMQConfig& cfg);

// Dials the broker and makes the reconnecting broker connection over it,
// logging through the system logger. A failed dial is wrapped with "di
// provideRabbit Dial failed" and then "di - provideRabbit Dial failed".
platform::Result<std::shared_ptr<tools::rabbitmq::Connection>> provideRabbit(
    const platform::Context& ctx, const config::RabbitMQConfig& cfg);

}  // namespace di
