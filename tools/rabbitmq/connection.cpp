#include "tools/rabbitmq/connection.h"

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
  std::thread([logger, level, text = std::move(text)] {
    logger->VLogWithCtx(platform::Background(), level, "{}", fmt::make_format_args(text));
  }).detach();
}

std::shared_ptr<Connection> Connection::NewConnection(
    std::shared_ptr<platform::amqp::Connection> conn, ConnectionFactory factory,
    const std::vector<Option>& options) {
  std::shared_ptr<Connection> c(new Connection());
  c->conn_ = std::move(conn);
  c->connectionFactory_ = std::move(factory);
  c->loggerCfg.Logger = std::make_shared<DefaultLogger>();
  for (const auto& option : options) option(*c);
  std::thread([c] { c->watchReconnect(); }).detach();
  return c;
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
  for (;;) {
    logAsync(platform::log::Level::kInfo, "tools rabbitmq Connection watchReconnect start");
    auto closed = std::make_shared<platform::Channel<Error>>(1);
    if (auto conn = current()) {
      conn->NotifyClose(closed);
    } else {
      closed->Close();
    }
    auto got = closed->Receive(platform::Background());
    if (!got || !got->has_value() || !**got) {
      broadcast(false, {});
      return;
    }
    logAsync(platform::log::Level::kWarning,
             "tools rabbitmq Connection watchReconnect NotifyClose failed: {}", **got);
    if (Error err = attemptReconnect(platform::Background())) {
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
  auto backoff = NewBackoff(std::chrono::seconds(15), {BackoffWithLogger(loggerCfg.Logger)});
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
  if (!reconnecting_.compare_exchange_strong(expected, true)) return;
  try {
    auto conn = current();
    if (!conn) return;
    if (Error err = conn->Close(ctx)) {
      logAsync(platform::log::Level::kError, "tools rabbitmq Connection Close Close failed: {}", err);
    }
  } catch (const std::exception& e) {
    logAsync(platform::log::Level::kError, "tools rabbitmq Connection Close recover: {}", e.what());
  }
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
