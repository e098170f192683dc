#pragma once

// Publisher: publishes to one exchange over a channel of its own, declares
// that exchange (and optionally a queue and binding) on every new channel,
// prepares a new channel after each reconnection of its Connection, and
// retries failed publications with the back-off when retries are on.
// Safe for concurrent use; its watcher runs on a thread of its own until
// Close, a close or failed reconnection of the connection, or a failed
// re-preparation.
//
// Its channels are in confirm mode. A publication the broker has not taken
// when the channel ends (the broker died with it in a socket buffer), or
// that the broker refused, is kept and published again on the next channel:
// by the watcher once the connection is back, or by the next Publish. A
// message can then arrive twice (the broker took it, its answer was lost
// with the connection), never not at all while the process lives. At most
// kMaxUnconfirmed publications wait for the broker's answer; Publish waits
// for room beyond that.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/amqp/connection.h"
#include "platform/sync/channel.h"
#include "tools/rabbitmq/connection.h"
#include "tools/rabbitmq/logger.h"
#include "tools/rabbitmq/params.h"

namespace tools::rabbitmq {

class Publisher : public std::enable_shared_from_this<Publisher> {
 public:
  using Option = std::function<void(Publisher&)>;

  static constexpr std::size_t kMaxUnconfirmed = 65536;

  static platform::Result<std::shared_ptr<Publisher>> NewPublisher(
      std::shared_ptr<Connection> conn, ExchangeParams exchange,
      const std::vector<Option>& options = {});

  platform::Error Publish(const platform::Context& ctx, const std::string& key, bool mandatory,
                          bool immediate, const platform::amqp::Publishing& msg);
  // More than 10 failed attempts in a row.
  bool Broken() const { return consecutiveErrors.load() > 10; }
  // Ends the watcher and closes the channel; call once.
  platform::Error Close();

  std::shared_ptr<Connection> Conn;
  std::atomic<std::uint32_t> consecutiveErrors{0};
  std::atomic<bool> connClosed{false};
  ExchangeParams exchangeParams;
  bool declareQueue = false;
  QueueParams queueParams;
  std::string bindingKey;
  bool retryPublish = false;
  std::chrono::nanoseconds maxTimeout = std::chrono::seconds(15);
  LoggerConfig loggerCfg;
  bool withTraceInjection = false;

 private:
  Publisher() = default;
  platform::Error prepareChannelAndTransport(const platform::Context& ctx);
  platform::Error declareAndBind(const platform::Context& ctx,
                                 const std::shared_ptr<platform::amqp::Channel>& ch,
                                 const std::string& key);
  void watchReconnect();
  std::shared_ptr<platform::amqp::Channel> channel() const;

  struct Message {
    std::string key;
    bool mandatory = false;
    bool immediate = false;
    platform::amqp::Publishing msg;
  };
  // Publications sent and not yet answered, and those to send again; shared
  // with the confirm callbacks, which may outlive the publisher.
  struct Outstanding {
    std::mutex mu;
    std::condition_variable_any room;
    std::size_t unconfirmed = 0;                      // guarded by mu
    std::deque<std::shared_ptr<const Message>> lost;  // guarded by mu
    std::atomic<bool> any_lost{false};
  };
  // Sends m on ch, counted as unconfirmed until the broker answers.
  platform::Error send(const platform::Context& ctx, const std::shared_ptr<platform::amqp::Channel>& ch,
                       std::shared_ptr<const Message> m);
  // Sends the lost publications again on ch; those it could not send stay.
  void resendLost(const platform::Context& ctx, const std::shared_ptr<platform::amqp::Channel>& ch);
  const std::shared_ptr<Outstanding> outstanding_ = std::make_shared<Outstanding>();

  mutable std::mutex ch_mu_;
  std::shared_ptr<platform::amqp::Channel> ch_;  // guarded by ch_mu_
  platform::Channel<bool> close_{1};
};

Publisher::Option PublisherWithLogger(LoggerConfig cfg);
Publisher::Option PublisherWithRetries();

}  // namespace tools::rabbitmq
