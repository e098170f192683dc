/*
 * Walks one delivery through its handler chain and settles it with the broker at most once. Next
 * advances a position shared by nested calls, while Ack and Nack set the flags that decide later
 * settlements; Nacked also ends the walk.
 */
#include "tools/rabbitmq/context.h"

#include <utility>

namespace tools::rabbitmq {

// A null logger is replaced by a nopLogger, so the methods use logger_ without a check.
DeliveryContext::DeliveryContext(platform::Context ctx, platform::amqp::Delivery delivery,
                                 std::shared_ptr<platform::amqp::Channel> channel,
                                 std::vector<ControllerFunc> handlers,
                                 std::shared_ptr<const Logger> logger)
    : Delivery(std::move(delivery)),
      Channel(std::move(channel)),
      ctx_(std::move(ctx)),
      handlers_(std::move(handlers)),
      logger_(logger ? std::move(logger) : std::make_shared<nopLogger>()) {}

// With three handlers, if the first calls Next, the inner loop runs 1 and 2 and leaves index_ at
// 3; the outer loop then steps to 4 and ends, repeating nothing.
void DeliveryContext::Next() {
  ++index_;
  while (index_ < static_cast<std::ptrdiff_t>(handlers_.size())) {
    handlers_[static_cast<std::size_t>(index_)](*this);
    if (Nacked) return;
    ++index_;
  }
}

bool DeliveryContext::Ack() {
  if (Nacked) {
    logger_->WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Ack: message with key {} nacked",
                             Delivery.routing_key);
    return false;
  }
  if (Acked) return true;
  // False limits the ack to this delivery tag. On failure Acked stays unset, so a later Ack or
  // Nack still goes out.
  if (platform::Error err = Delivery.Ack(false)) {
    logger_->WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Ack failed: {}", err);
    return false;
  }
  logger_->TracefWithCtx(ctx_, "tools: AMQP Consumer {} acknowledged", Delivery.routing_key);
  Acked = true;
  return true;
}

bool DeliveryContext::Nack(bool requeue, const platform::Error& reason) {
  if (Acked) {
    logger_->WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Nack: message with key {} acked",
                             Delivery.routing_key);
    return false;
  }
  if (Nacked) {
    logger_->WarningfWithCtx(
        ctx_, "tools rabbitmq DeliveryContext Nack: message with key {} already nacked",
        Delivery.routing_key);
    return false;
  }
  // Logged before sending, so the reason is kept even if the send fails.
  logger_->ErrorfWithCtx(ctx_, "tools rabbitmq DeliveryContext Nack failed: consumer [{}] error: {}",
                         Delivery.routing_key, reason);
  if (platform::Error err = Delivery.Nack(false, requeue)) {
    logger_->ErrorfWithCtx(ctx_,
                           "tools rabbitmq DeliveryContext Nack failed: consumer [{}] error: {}",
                           Delivery.routing_key, err);
    return false;
  }
  Nacked = true;
  return true;
}

}  // namespace tools::rabbitmq
