#pragma once

// The component container: builds each long-lived component the first time
// it is asked for, together with what it depends on, and owns it for the
// life of the process. Safe for concurrent use.

#include <memory>
#include <mutex>

#include "connector/api/http/server.h"
#include "platform/errors/error.h"

namespace di {

class Container {
 public:
  Container() = default;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // The HTTP server with the whole HTTP side behind it.
  platform::Result<http_api::Server*> HttpServer();

 private:
  std::mutex mu_;
  std::unique_ptr<http_api::Server> http_server_;  // guarded by mu_
};

}  // namespace di
