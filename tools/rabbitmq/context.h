#pragma once

// DeliveryContext: what a handler sees of one delivery: the delivery, the
// worker's channel, the context given to the server, and the position in
// the handler chain together with the acknowledgement state. A delivery
// moves from open to acked or to nacked, never from one to the other; misuse
// (acknowledging after rejecting, rejecting twice or after acknowledging) is
// reported by a warning and a false result.
//
//   group.Route("orders.*", [](DeliveryContext& c) {
//     Order order;
//     if (auto err = c.BindJSON(&order)) { c.Nack(false, err); return; }
//     c.Next();  // the rest of the chain first
//     c.Ack();
//   });
//
// One delivery context per delivery, used by the worker's task only.

#include <memory>
#include <vector>

#include "platform/amqp/connection.h"
#include "platform/amqp/message.h"
#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/json/bind.h"
#include "tools/rabbitmq/logger.h"
#include "tools/rabbitmq/topic_engine.h"

namespace tools::rabbitmq {

class DeliveryContext {
 public:
  DeliveryContext(platform::Context ctx, platform::amqp::Delivery delivery,
                  std::shared_ptr<platform::amqp::Channel> channel,
                  std::vector<ControllerFunc> handlers, std::shared_ptr<const Logger> logger);
  DeliveryContext(const DeliveryContext&) = delete;
  DeliveryContext& operator=(const DeliveryContext&) = delete;

  // The context given to the server: deadline, cancellation and values, and
  // the context of this delivery's log records.
  const platform::Context& Context() const { return ctx_; }

  // Runs the handlers after the current position until one has nacked the
  // delivery. A handler may call Next itself to run the rest of the chain
  // before finishing its own work; every handler runs at most once.
  void Next();

  // Acknowledges the delivery (once: a second Ack sends nothing and returns
  // true). False, with a warning, when it was nacked or the ack failed.
  bool Ack();

  // Rejects the delivery, requeued or not, logging reason at error level.
  // False, with a warning, when it was acked or nacked before; false, with
  // an error record, when sending failed. A successful Nack stops the chain
  // after the current handler.
  bool Nack(bool requeue, const platform::Error& reason);

  // Parses the delivery's body as JSON into target.
  template <class T>
  [[nodiscard]] platform::Error BindJSON(T* target) const {
    return platform::Wrap(platform::json::BindBody(Delivery.body, target),
                          "tools rabbitmq DeliveryContext BindJSON Unmarshal failed");
  }

  platform::amqp::Delivery Delivery;
  std::shared_ptr<platform::amqp::Channel> Channel;
  bool Acked = false;
  bool Nacked = false;

 private:
  platform::Context ctx_;
  std::vector<ControllerFunc> handlers_;
  // Position in the chain, -1 before the first handler. Wider than a byte, so
  // a chain collected from many bindings runs whole.
  std::ptrdiff_t index_ = -1;
  std::shared_ptr<const Logger> logger_;
};

}  // namespace tools::rabbitmq
