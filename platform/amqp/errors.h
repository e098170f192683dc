#pragma once

// Errors of the broker layer. A close of a connection or channel by the
// broker carries the broker's reply code and text in an AmqpError payload
// (find it with As<AmqpError>(err)); its text reads
//   Exception (320) Reason: "CONNECTION_FORCED - broker forced connection closure with reason 'shutdown'"

#include <string>

#include "platform/errors/error.h"

namespace platform::amqp {

struct AmqpError {
  int code = 0;            // AMQP reply code (320 connection forced, 404 not found, ...)
  std::string reason;      // the reply text, as the peer sent it
  bool server = false;     // true when the broker initiated the close
  bool recover = false;    // true when a new connection may succeed (soft errors, forced closes)
};

// An operation on a connection or channel that is no longer open:
// Exception (504) Reason: "channel/connection is not open"
extern const Error ErrClosed;

// An error value with an AmqpError payload and the text above.
Error MakeAmqpError(int code, std::string reason, bool server, bool recover);

}  // namespace platform::amqp
