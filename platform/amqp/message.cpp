/*
 * Settles a delivery by passing its tag to the acknowledger it carries; a delivery without one, as
 * auto-ack consumers get, returns a fixed error instead of dereferencing a null pointer.
 */
#include "platform/amqp/message.h"

namespace platform::amqp {
namespace {

const Error kNoAcknowledger = Error::New("amqp: delivery has no acknowledger (auto-ack)");

}  // namespace

Error Delivery::Ack(bool multiple) const {
  if (!acknowledger) return kNoAcknowledger;
  return acknowledger->Ack(delivery_tag, multiple);
}

Error Delivery::Nack(bool multiple, bool requeue) const {
  if (!acknowledger) return kNoAcknowledger;
  return acknowledger->Nack(delivery_tag, multiple, requeue);
}

Error Delivery::Reject(bool requeue) const {
  if (!acknowledger) return kNoAcknowledger;
  return acknowledger->Reject(delivery_tag, requeue);
}

}  // namespace platform::amqp
