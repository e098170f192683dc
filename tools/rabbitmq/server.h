#pragma once

// Server: serves a Router over a broker Connection. For each group it opens
// one channel per worker, declares the group's exchange and queue, sets the
// prefetch, binds the routing keys and consumes; each worker runs the chain
// that its deliveries' routing keys select. When the connection has been
// restored, the next pass does all of it again on new channels.
//
//   auto server = NewServer(conn, router);
//   std::thread serve([&] { (void)server->ListenAndServe(ctx); });
//   ...
//   server->Shutdown(shutdown_ctx);  // cancels consumers, waits for workers, closes conn
//
// ListenAndServe runs on one task; Shutdown may be called from another.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/amqp/connection.h"
#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "tools/rabbitmq/connection.h"
#include "tools/rabbitmq/logger.h"
#include "tools/rabbitmq/router.h"

namespace tools::rabbitmq {

class Server;
using ServerOption = std::function<void(Server&)>;

class Server {
 public:
  Server(std::shared_ptr<Connection> conn, std::shared_ptr<const Router> router);
  // Ends the workers (cancelling what they wait on) and waits for them.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves pass after pass, one per connection (re)established, until the
  // connection closes (no error, or its error wrapped), a reconnection
  // fails, setting up or consuming fails, or ctx ends.
  [[nodiscard]] platform::Error ListenAndServe(const platform::Context& ctx);

  // Cancels every consumer, waits until the workers have ended or ctx ends,
  // then closes the connection. Fails with "tools rabbitmq Server Shutdown
  // interrupted" when ctx ended first.
  [[nodiscard]] platform::Error Shutdown(const platform::Context& ctx);

  void set_logger(std::shared_ptr<const Logger> logger) { logger_ = std::move(logger); }

  const std::shared_ptr<Connection> Conn;

 private:
  using Channels = std::vector<std::shared_ptr<platform::amqp::Channel>>;

  platform::Error bindGroup(const platform::Context& ctx, const RouterGroup& group);
  platform::Error consumeGroups(const platform::Context& ctx);
  void worker(const platform::Context& ctx,
              std::shared_ptr<platform::Channel<platform::amqp::Delivery>> deliveries,
              std::shared_ptr<platform::amqp::Channel> channel, const RouterGroup& group);
  void workerDone();

  const std::shared_ptr<const Router> router_;
  std::shared_ptr<const Logger> logger_;

  std::mutex mu_;
  std::map<const RouterGroup*, Channels> routerGroupChannels;  // guarded by mu_

  // The running workers (workersWG), their threads, and the cancellation of
  // what they wait on, for the destructor.
  std::mutex workers_mu_;
  std::condition_variable_any workers_cv_;
  int running_workers_ = 0;                  // guarded by workers_mu_
  std::vector<std::jthread> worker_threads_;  // guarded by workers_mu_
  platform::Context workers_ctx_;
  platform::CancelFunc cancel_workers_;
};

// Logs through logger instead of DefaultLogger.
ServerOption ServerWithLogger(std::shared_ptr<const Logger> logger);

// A server over conn and router, with DefaultLogger, changed by the options
// in order. It is idle until ListenAndServe.
std::unique_ptr<Server> NewServer(std::shared_ptr<Connection> conn,
                                  std::shared_ptr<const Router> router,
                                  const std::vector<ServerOption>& options = {});

}  // namespace tools::rabbitmq
