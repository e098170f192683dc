#include "platform/sync/channel.h"

namespace platform {

const Error ErrChannelClosed = Error::New("send on closed channel");

}  // namespace platform
