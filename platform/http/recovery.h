#pragma once

// The recovery stage: runs the rest of the chain and turns an exception that
// escapes it into an answer. A broken client connection is recorded as the
// request's error and nothing is written; any other fault is reported through
// `report` (a multi-line text) and answered 500 {"Message":"internal server
// error"}. If the response had already begun, the body is appended to it.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/http/router.h"

namespace platform::http {

// Thrown by code that finds the client connection broken while answering.
class BrokenConnection : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

HandlerFunc Recovery(std::function<void(std::string_view report)> report);

}  // namespace platform::http
