#pragma once

// The broker consumer side of the service: an empty router and a server over
// the broker connection. This service routes no group and never starts the
// server; the assembly builds them so that a consumer can be added by
// routing a group.

#include <memory>

#include "tools/rabbitmq/connection.h"
#include "tools/rabbitmq/router.h"
#include "tools/rabbitmq/server.h"

namespace amqp_api {

// A router without groups.
std::shared_ptr<tools::rabbitmq::Router> ProvideRabbitRouter();

// A server over conn and router, without options. Stops the process with
// "is nil!" when either is absent.
std::unique_ptr<tools::rabbitmq::Server> ProvideRabbitServer(
    std::shared_ptr<tools::rabbitmq::Connection> conn,
    std::shared_ptr<tools::rabbitmq::Router> router);

}  // namespace amqp_api
