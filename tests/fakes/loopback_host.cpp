/*
 * Start leaves behind a server, a serving thread and a cancel function, and Stop takes them down
 * in the order that lets the thread end before the server it uses is freed.
 */
#include "tests/fakes/loopback_host.h"

#include <fmt/format.h>

#include <chrono>

namespace fakes {

LoopbackHost::~LoopbackHost() { Stop(); }

platform::Result<std::uint16_t> LoopbackHost::Start(const platform::http::Router& router,
                                                     std::string address, std::string_view name) {
  platform::http::ServerOptions options{.address = std::move(address)};
  router.Configure(options);
  server_ = std::make_unique<platform::http::Server>(options, router.AsHandler());
  TRY_ASSIGN(std::uint16_t port, server_->Listen(),
             fmt::format("fakes {} Start Listen failed", name));
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel_base_ = cancel;
  // The thread holds a raw pointer to the server, so Stop has to join it before server_.reset().
  serve_thread_ = std::thread([server = server_.get(), ctx = ctx] { (void)server->Serve(ctx); });
  return port;
}

void LoopbackHost::Stop() {
  if (!server_) return;
  // Requests that wait (hung faults) wait on their context, which ends with the base.
  if (cancel_base_) cancel_base_();
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(5));
  (void)server_->Shutdown(ctx);
  cancel();
  // After a failed Listen server_ is set but no thread was started, hence the check.
  if (serve_thread_.joinable()) serve_thread_.join();
  server_.reset();
}

}  // namespace fakes
