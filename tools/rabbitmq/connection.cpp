#include "tools/rabbitmq/connection.h"

#include <system_error>
#include <thread>

#include "tools/backoff.h"

namespace tools::rabbitmq {

using platform::Error;

namespace {
const Error kNoConnection = Error::New("tools rabbitmq Connection: no AMQP connection");
}  // namespace

template <class... A>
void Connection::logAsync(platform::log::Level level, fmt::format_string<A...> format,
                          const A&... a) const {
  std::shared_ptr<const Logger> logger = loggerCfg.Logger;
  if (!logger) return;
  std::string text = fmt::vformat(fmt::string_view(format), fmt::make_format_args(a...));
  std::lock_guard lock(log_mu_);
  records_.push_back({std::move(logger), level, std::move(text)});
  if (writing_) return;
  // The last writer has left its loop; it only has to return.
  if (writer_.joinable()) writer_.join();
  try {
    writer_ = std::thread([self = shared_from_this()] { self->writeRecords(); });
    writing_ = true;
  } catch (const std::system_error&) {
    // No thread to be had: the record waits for the next one to start a writer.
  }
}

void Connection::writeRecords() const {
  std::unique_lock lock(log_mu_);
  while (!records_.empty()) {
    record r = std::move(records_.front());
    records_.pop_front();
    lock.unlock();
    try {
      r.logger->VLogWithCtx(log_.first, r.level, "{}", fmt::make_format_args(r.text));
    } catch (const std::exception&) {
      // A logger that throws loses its own record, not the others.
    }
    lock.lock();
  }
  writing_ = false;
  written_.notify_all();
}

bool Connection::waitWritten(const platform::Context& ctx) const {
  std::unique_lock lock(log_mu_);
  if (!written_.wait(lock, ctx.StopToken(), [this] { return !writing_; })) return false;
  if (writer_.joinable()) writer_.join();
  return true;
}

std::shared_ptr<Connection> Connection::NewConnection(
    std::shared_ptr<platform::amqp::Connection> conn, ConnectionFactory factory,
    const std::vector<Option>& options) {
  std::shared_ptr<Connection> c(new Connection());
  c->conn_ = std::move(conn);
  c->connectionFactory_ = std::move(factory);
  c->loggerCfg.Logger = std::make_shared<DefaultLogger>();
  for (const auto& option : options) option(*c);
  c->watcher_ = std::thread([c] {
    c->watchReconnect();
    c->watcherDone_.Close();
  });
  return c;
}

Connection::~Connection() {
  // Both threads hold the object until they return, so each has returned
  // by now but for its exit, unless it is this very thread, whose last act
  // is destroying the object. Nothing is left to cancel, and nothing global
  // is touched: a connection never closed may be destroyed this way while
  // the process exits.
  for (std::thread* t : {&watcher_, &writer_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

Connection::Option ConnectionWithLogger(LoggerConfig cfg) {
  return [cfg = std::move(cfg)](Connection& c) { c.loggerCfg = cfg; };
}

std::shared_ptr<platform::amqp::Connection> Connection::current() const {
  std::lock_guard lock(conn_mu_);
  return conn_;
}

bool Connection::IsAlive() const { return !reconnecting_.load(); }

ErrorQueue Connection::NotifyClose(ErrorQueue queue) {
  std::unique_lock lock(mu_);
  notifyClose_.push_back(queue);
  return queue;
}

ErrorQueue Connection::NotifyReconnect(ErrorQueue queue) {
  std::unique_lock lock(mu_);
  notifyReconnect_.push_back(queue);
  return queue;
}

void Connection::broadcast(bool reconnect, const Error& err) {
  std::unique_lock lock(mu_);
  std::vector<ErrorQueue> taken = reconnect ? notifyReconnect_ : notifyClose_;
  notifyClose_.clear();
  notifyReconnect_.clear();
  if (reconnect) {
    logAsync(platform::log::Level::kInfo, "tools rabbitmq Connection broadcastReconnect");
  } else {
    logAsync(platform::log::Level::kInfo, "tools rabbitmq Connection broadcastClose");
  }
  for (auto& q : taken) {
    if (err) {
      Error copy = err;
      q->TrySend(copy);
    }
    q->Close();
  }
}

void Connection::watchReconnect() {
  const platform::Context& stop = watch_.first;
  for (;;) {
    logAsync(platform::log::Level::kInfo, "tools rabbitmq Connection watchReconnect start");
    auto closed = std::make_shared<platform::Channel<Error>>(1);
    if (auto conn = current()) {
      conn->NotifyClose(closed);
    } else {
      closed->Close();
    }
    auto got = closed->Receive(stop);
    if (!got) {
      // Close ended a reconnection that succeeded after all: the new
      // connection is closed here, and the close broadcast.
      reconnecting_.store(true);
      if (auto conn = current(); conn && !conn->IsClosed()) {
        auto [bound, cancel] = platform::WithTimeout(platform::Background(), kCloseLimit);
        (void)conn->Close(bound);
        cancel();
      }
      broadcast(false, {});
      return;
    }
    if (!got->has_value() || !**got) {
      broadcast(false, {});
      return;
    }
    logAsync(platform::log::Level::kWarning,
             "tools rabbitmq Connection watchReconnect NotifyClose failed: {}", **got);
    if (Error err = attemptReconnect(stop)) {
      logAsync(platform::log::Level::kError, "tools rabbitmq Connection attemptReconnect failed: {}", err);
      broadcast(true, err);
      return;
    }
    logAsync(platform::log::Level::kInfo,
             "tools rabbitmq Connection attemptReconnect reconnected successfully");
    broadcast(true, {});
  }
}

Error Connection::attemptReconnect(const platform::Context& ctx) {
  // The waits are announced through the connection's logger, queued like
  // its other records.
  auto backoff = NewBackoff(std::chrono::seconds(15),
                            {BackoffWithAnnouncer([this](const platform::Context&, std::string text) {
                              logAsync(platform::log::Level::kInfo, "{}", text);
                            })});
  bool expected = false;
  if (!reconnecting_.compare_exchange_strong(expected, true)) return {};
  for (;;) {
    if (Error err = backoff->BackoffRetry(ctx)) {
      return platform::Wrap(err, "tools rabbitmq Connection attemptReconnect BackoffRetry failed");
    }
    auto conn = connectionFactory_();
    {
      std::lock_guard lock(conn_mu_);
      conn_ = conn ? *conn : nullptr;
    }
    if (conn) {
      reconnecting_.store(false);
      return {};
    }
    logAsync(platform::log::Level::kInfo,
             "tools rabbitmq Connection attemptReconnect connectionFactory failed: {}", conn.error());
  }
}

void Connection::Close(const platform::Context& ctx) {
  bool expected = false;
  if (reconnecting_.compare_exchange_strong(expected, true)) {
    try {
      if (auto conn = current()) {
        if (Error err = conn->Close(ctx)) {
          logAsync(platform::log::Level::kError, "tools rabbitmq Connection Close Close failed: {}", err);
        }
      }
    } catch (const std::exception& e) {
      logAsync(platform::log::Level::kError, "tools rabbitmq Connection Close recover: {}", e.what());
    }
  }
  // The watcher ends by the close above, or, while it reconnects, by its
  // context; its last records follow it.
  watch_.second();
  auto [bound, cancel] = platform::WithTimeout(ctx, kCloseLimit);
  std::lock_guard lock(close_mu_);
  if (watcherDone_.Receive(bound) && watcher_.joinable()) watcher_.join();
  if (!waitWritten(bound)) {
    // A logger still waits (for a broker that is gone, say): let it give up.
    log_.second();
  }
  cancel();
}

platform::Result<std::shared_ptr<platform::amqp::Channel>> Connection::Channel(
    const platform::Context& ctx) {
  auto conn = current();
  if (!conn) return platform::Fail(kNoConnection);
  return conn->OpenChannel(ctx);
}

bool Connection::IsClosed() const {
  auto conn = current();
  return !conn || conn->IsClosed();
}

std::string Connection::LocalAddr() const {
  auto conn = current();
  return conn ? conn->LocalAddr() : std::string();
}

std::shared_ptr<platform::Channel<platform::amqp::Blocking>> Connection::NotifyBlocked(
    std::shared_ptr<platform::Channel<platform::amqp::Blocking>> queue) {
  auto conn = current();
  if (!conn) {
    queue->Close();
    return queue;
  }
  return conn->NotifyBlocked(std::move(queue));
}

}  // namespace tools::rabbitmq
