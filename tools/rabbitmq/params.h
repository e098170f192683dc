#pragma once

// The arguments of the broker declarations and of consuming, as the broker
// components take them.

#include <cstdint>
#include <string>

#include "platform/amqp/table.h"

namespace tools::rabbitmq {

// An exchange declaration.
struct ExchangeParams {
  std::string Name;
  std::string Kind;  // direct, fanout, topic or headers
  bool Durable = false;
  bool AutoDelete = false;
  bool Internal = false;
  bool NoWait = false;
  platform::amqp::Table Args;  // empty: no arguments
};

// A queue declaration; an empty Name lets the broker name the queue.
struct QueueParams {
  std::string Name;
  bool Durable = false;
  bool AutoDelete = false;
  bool Exclusive = false;
  bool NoWait = false;
  platform::amqp::Table Args;
};

// Prefetch settings of a consuming channel.
struct QualityOfService {
  int PrefetchCount = 0;
  int PrefetchSize = 0;  // bytes
};

// How a worker consumes.
struct ConsumerParams {
  std::string ConsumerName;  // the consumer tag
  bool AutoAck = false;
  platform::amqp::Table ConsumerArgs;
};

}  // namespace tools::rabbitmq
