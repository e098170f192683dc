#pragma once

// Connection: a broker connection that notices its loss, reconnects by
// itself with the sigmoid back-off (15 s maximum) and tells its subscribers
// when it has closed or reconnected. Each broadcast ends every subscription,
// of both kinds; a subscriber that wants the next event subscribes again.
// Safe for concurrent use. Its watcher runs on a thread of its own for the
// life of the connection and keeps the object alive.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/amqp/connection.h"
#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/sync/channel.h"
#include "tools/rabbitmq/logger.h"

namespace tools::rabbitmq {

using ConnectionFactory =
    std::function<platform::Result<std::shared_ptr<platform::amqp::Connection>>()>;
using ErrorQueue = std::shared_ptr<platform::Channel<platform::Error>>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Option = std::function<void(Connection&)>;

  // Takes the dialled connection and the factory used for every
  // reconnection; starts the watcher and returns at once.
  static std::shared_ptr<Connection> NewConnection(
      std::shared_ptr<platform::amqp::Connection> conn, ConnectionFactory factory,
      const std::vector<Option>& options = {});

  // Closes the current AMQP connection unless a reconnection runs or Close
  // was called before; failures are logged, never returned.
  void Close(const platform::Context& ctx);
  // False while reconnecting and after Close.
  bool IsAlive() const;

  ErrorQueue NotifyClose(ErrorQueue queue);
  ErrorQueue NotifyReconnect(ErrorQueue queue);

  // Passed on to the current AMQP connection; fail when there is none.
  platform::Result<std::shared_ptr<platform::amqp::Channel>> Channel(const platform::Context& ctx);
  bool IsClosed() const;
  std::string LocalAddr() const;
  std::shared_ptr<platform::Channel<platform::amqp::Blocking>> NotifyBlocked(
      std::shared_ptr<platform::Channel<platform::amqp::Blocking>> queue);

  // One reconnection run (see the watcher); no error when it reconnected or
  // another run (or Close) holds the flag.
  platform::Error attemptReconnect(const platform::Context& ctx);

  LoggerConfig loggerCfg;

 private:
  Connection() = default;
  friend Option ConnectionWithLogger(LoggerConfig cfg);

  std::shared_ptr<platform::amqp::Connection> current() const;
  void watchReconnect();
  void broadcast(bool reconnect, const platform::Error& err);
  // Formats now, logs on a thread of its own: the watcher never waits for a
  // logger (which may itself wait for this connection).
  template <class... A>
  void logAsync(platform::log::Level level, fmt::format_string<A...> format, const A&... a) const;

  mutable std::mutex conn_mu_;
  std::shared_ptr<platform::amqp::Connection> conn_;  // guarded by conn_mu_; null after a failed attempt
  ConnectionFactory connectionFactory_;
  std::atomic<bool> reconnecting_{false};
  mutable std::shared_mutex mu_;
  std::vector<ErrorQueue> notifyClose_;      // guarded by mu_
  std::vector<ErrorQueue> notifyReconnect_;  // guarded by mu_
};

Connection::Option ConnectionWithLogger(LoggerConfig cfg);

}  // namespace tools::rabbitmq
