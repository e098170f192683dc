/*
 * Builds broker errors whose text and payload carry the same code and reason.
 */
#include "platform/amqp/errors.h"

#include <fmt/format.h>

namespace platform::amqp {

Error MakeAmqpError(int code, std::string reason, bool server, bool recover) {
  // Formatted before reason is moved into the payload below.
  std::string text = fmt::format("Exception ({}) Reason: \"{}\"", code, reason);
  return Error::WithPayload(std::move(text), AmqpError{code, std::move(reason), server, recover});
}

const Error ErrClosed = MakeAmqpError(504, "channel/connection is not open", false, false);

}  // namespace platform::amqp
