#pragma once

// A message going to the broker (Publishing) and one coming from it
// (Delivery), with the content properties of the basic class.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/amqp/table.h"
#include "platform/errors/error.h"

namespace platform::amqp {

// Content properties. An empty text, a zero number and an absent headers
// table or timestamp mean "not set": the property is left out of the frame.
struct Properties {
  std::optional<Table> headers;
  std::string content_type;
  std::string content_encoding;
  std::uint8_t delivery_mode = 0;  // 1 transient, 2 persistent, 0 unset
  std::uint8_t priority = 0;
  std::string correlation_id;
  std::string reply_to;
  std::string expiration;
  std::string message_id;
  std::optional<Timestamp> timestamp;
  std::string type;
  std::string user_id;
  std::string app_id;

  bool operator==(const Properties&) const = default;
};

// A message to publish: properties and body.
struct Publishing : Properties {
  std::string body;
};

// Settles deliveries on the channel they came from. The broker layer's
// channel implements it; tests of code that acknowledges may fake it.
class Acknowledger {
 public:
  virtual ~Acknowledger() = default;
  virtual Error Ack(std::uint64_t delivery_tag, bool multiple) = 0;
  virtual Error Nack(std::uint64_t delivery_tag, bool multiple, bool requeue) = 0;
  virtual Error Reject(std::uint64_t delivery_tag, bool requeue) = 0;
};

// A message the broker delivered to a consumer. Ack/Nack/Reject settle it on
// its channel; they fail with ErrClosed once the channel is gone, and with
// an error when the delivery has no acknowledger (auto-ack consumers have
// nothing to settle, the broker then closes the channel on a settle).
struct Delivery : Properties {
  std::shared_ptr<Acknowledger> acknowledger;
  std::string consumer_tag;
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
  std::string body;

  Error Ack(bool multiple) const;
  Error Nack(bool multiple, bool requeue) const;
  Error Reject(bool requeue) const;
};

}  // namespace platform::amqp
