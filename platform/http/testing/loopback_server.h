#pragma once

// A server for tests: serves a router on 127.0.0.1 at a free port, on a
// thread of its own, until it is destroyed.

#include <cstdint>
#include <memory>
#include <thread>

#include "platform/http/router.h"
#include "platform/http/server.h"

namespace platform::http::testing {

class LoopbackServer {
 public:
  // router must outlive the server. Every request's context descends from
  // base, so cancelling base cancels them all, as a shutdown signal does.
  explicit LoopbackServer(const Router& router, Context base = Background())
      : server_(std::make_unique<Server>(Options(router), router.AsHandler())),
        port_(server_->Listen().value()),
        thread_([this, base = std::move(base)] { (void)server_->Serve(base); }) {}
  ~LoopbackServer() {
    server_->Close();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  static ServerOptions Options(const Router& router) {
    ServerOptions options{.address = "127.0.0.1:0"};
    router.Configure(options);
    return options;
  }

  std::unique_ptr<Server> server_;
  const std::uint16_t port_;
  std::thread thread_;
};

}  // namespace platform::http::testing
