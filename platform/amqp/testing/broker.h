#pragma once

// Access to the private rabbitmq-server node that the test set-up starts
// (scripts/test-broker.sh, cmake/BrokerTests.cmake). Tests registered with
// add_broker_tests get R7_TEST_BROKER_DIR in their environment; TestBroker
// reads the node's port, user, password and the script's path from that
// folder and runs the script to kill or restart the node.

#include <cstdint>
#include <string>

#include "platform/amqp/connection.h"
#include "platform/errors/error.h"

namespace platform::amqp::testing {

struct TestBroker {
  std::string dir;
  std::string script;
  std::uint16_t port = 0;
  std::string user;
  std::string password;

  // A client configuration for the test user on vhost "/" at 127.0.0.1.
  Config ClientConfig() const;

  // Runs `test-broker.sh <verb> <dir>` ("kill", "restart", "start", "stop")
  // and waits for it (the script bounds its own waits, 300 s for a start).
  Error Run(const std::string& verb) const;

  // Closes, through rabbitmqctl, the broker's side of the client connection
  // whose local (client) port is client_port, with reason as the text the
  // client receives (code 320).
  Error CloseClientConnection(std::uint16_t client_port, const std::string& reason) const;
};

// Reads R7_TEST_BROKER_DIR; fails when it is not set or the node's files
// are missing (the test was not run under the broker fixture).
Result<TestBroker> LoadTestBroker();

}  // namespace platform::amqp::testing
