#pragma once

// The text of the service's outbound-call log lines.

#include <string>

#include "tools/remote/logger_transport.h"

namespace di {

// "client request | Duration=152.3ms | Status=200 OK | Method=GET | URL=...",
// then " | ResponseBody=..." when a body was captured and " | RemoteAddr=..."
// when the request has a remote address.
std::string formatter(const tools::remote::LogParams& p);

}  // namespace di
