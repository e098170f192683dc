#pragma once

// The label values of the request metrics, and the approximate size of a
// request.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace tools::middleware::request_metrics {

// The status as a label: 0 gives "200", 100 to 599 the code in decimal,
// anything else "unknown".
std::string sanitizeCode(int status);

// The method as a label: the ten standard methods, written all in capitals
// or all in small letters, give the name in small letters; any other form
// ("Get", "PURGE") gives "unknown".
std::string_view sanitizeMethod(std::string_view method);

// The URL as text, the method, the protocol version ("HTTP/1.1"), every
// header's name (once) and values, the host, and the declared content length
// (none declared adds nothing), added up. The body is not read.
std::int64_t computeApproximateRequestSize(const platform::http::Request& r);

}  // namespace tools::middleware::request_metrics
