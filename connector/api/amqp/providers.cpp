/*
 * Hands out a new router and a server that takes over both references; the null check comes before
 * the moves, because a moved-from shared_ptr is null.
 */
#include "connector/api/amqp/providers.h"

#include "platform/errors/crash.h"

namespace amqp_api {

std::shared_ptr<tools::rabbitmq::Router> ProvideRabbitRouter() {
  return std::make_shared<tools::rabbitmq::Router>();
}

std::unique_ptr<tools::rabbitmq::Server> ProvideRabbitServer(
    std::shared_ptr<tools::rabbitmq::Connection> conn,
    std::shared_ptr<tools::rabbitmq::Router> router) {
  if (!conn || !router) platform::Crash("is nil!");
  return tools::rabbitmq::NewServer(std::move(conn), std::move(router));
}

}  // namespace amqp_api
