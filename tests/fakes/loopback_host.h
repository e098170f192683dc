#pragma once

// LoopbackHost: runs a fake's router as a real HTTP server on a thread of
// its own, for the fakes of outside services. Start binds and serves; Stop
// cancels the base context of every request (ending requests that wait on
// it), shuts the server down within 5 seconds and joins the thread. Not
// thread-safe; owned by one fake, whose router outlives it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace fakes {

class LoopbackHost {
 public:
  LoopbackHost() = default;
  // Stops the server if it runs.
  ~LoopbackHost();
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  // Listens on address ("host:port"; port 0 takes a free one) and serves
  // router there. Returns the bound port; a failure is wrapped with
  // "fakes <name> Start Listen failed".
  [[nodiscard]] platform::Result<std::uint16_t> Start(const platform::http::Router& router,
                                                      std::string address,
                                                      std::string_view name);
  // Ends the requests' base context, then shuts the server down. Idempotent.
  void Stop();

 private:
  std::unique_ptr<platform::http::Server> server_;
  std::thread serve_thread_;
  platform::CancelFunc cancel_base_;
};

}  // namespace fakes
