/*
 * Defines the error values for sending on a closed channel and for a select timeout.
 */
#include "platform/sync/channel.h"

#include "platform/sync/select.h"

namespace platform {

const Error ErrChannelClosed = Error::New("send on closed channel");
const Error ErrSelectTimeout = Error::New("select timed out");

}  // namespace platform
