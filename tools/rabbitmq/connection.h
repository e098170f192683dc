#pragma once

// Connection: a broker connection that notices its loss, reconnects by
// itself with the sigmoid back-off (15 s maximum) and tells its subscribers
// when it has closed or reconnected. Each broadcast ends every subscription,
// of both kinds; a subscriber that wants the next event subscribes again.
// Safe for concurrent use. Its watcher runs on a thread the object owns for
// the life of the connection and keeps the object alive; its log records are
// written in order by one writer thread, started when records wait and ended
// when none is left. Close stops the watcher and waits, bounded, for it and
// for every record: an owner that ends (a test, a process that exits) closes
// its connections first, or their last records may still be on their way
// through the logger while it goes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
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
  // was called before (a running reconnection is ended instead: it fails
  // with the watcher's context); failures are logged, never returned. Then
  // waits until the watcher has ended and every record has been logged, or
  // ctx ends, or kCloseLimit passes; a record still being logged then is
  // logged with a cancelled context.
  void Close(const platform::Context& ctx);
  static constexpr std::chrono::seconds kCloseLimit{10};

  ~Connection();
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
  // Formats now and queues the record for the writer thread: the watcher
  // never waits for a logger (which may itself wait for this connection's
  // reconnection, as the broker hook of the system logger does).
  template <class... A>
  void logAsync(platform::log::Level level, fmt::format_string<A...> format, const A&... a) const;
  // The writer thread: logs the queued records in order, ends when none is left.
  void writeRecords() const;
  // Waits until no writer runs (every queued record logged) or ctx ends;
  // false when ctx ended first.
  bool waitWritten(const platform::Context& ctx) const;

  struct record {
    std::shared_ptr<const Logger> logger;
    platform::log::Level level;
    std::string text;
  };

  mutable std::mutex conn_mu_;
  std::shared_ptr<platform::amqp::Connection> conn_;  // guarded by conn_mu_; null after a failed attempt
  ConnectionFactory connectionFactory_;
  std::atomic<bool> reconnecting_{false};
  mutable std::shared_mutex mu_;
  std::vector<ErrorQueue> notifyClose_;      // guarded by mu_
  std::vector<ErrorQueue> notifyReconnect_;  // guarded by mu_

  // The watcher waits and reconnects under watch_; Close cancels it.
  const std::pair<platform::Context, platform::CancelFunc> watch_ =
      platform::WithCancel(platform::Background());
  std::thread watcher_;                      // set once by NewConnection
  platform::Channel<bool> watcherDone_{1};  // closed when the watcher has returned
  std::mutex close_mu_;                      // one Close at a time waits and joins

  // Records are logged with log_ (no values: like the background context);
  // Close cancels it when its bound passes while a record is being logged.
  const std::pair<platform::Context, platform::CancelFunc> log_ =
      platform::WithCancel(platform::Background());
  mutable std::mutex log_mu_;
  mutable std::condition_variable_any written_;  // a writer ended
  mutable std::deque<record> records_;           // guarded by log_mu_
  mutable bool writing_ = false;                 // guarded by log_mu_: a writer runs
  mutable std::thread writer_;                   // guarded by log_mu_: the last writer started
};

Connection::Option ConnectionWithLogger(LoggerConfig cfg);

}  // namespace tools::rabbitmq
