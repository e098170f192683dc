/*
 * Publishes messages over a confirm-mode channel that a background thread replaces after each
 * reconnection. Publish takes the current channel, hands the message to send and, with retries on,
 * backs off and tries again with whatever channel is then current. The broker's answers arrive
 * later in a callback, which frees a slot or puts the message on the lost list; resendLost empties
 * that list after a successful Publish or a reconnection. The channel pointer and the outstanding
 * messages have separate mutexes, and neither is held during a call to the broker.
 */
#include "tools/rabbitmq/publisher.h"

#include <thread>

#include "platform/sync/select.h"
#include "tools/backoff.h"

namespace tools::rabbitmq {

using platform::Error;

namespace {
// Stands in for a send error while no channel is ready, so an outage goes through the same retry
// path as a failed send.
const Error kNoChannel = Error::New("tools rabbitmq Publisher: no channel");
}  // namespace

Publisher::Option PublisherWithLogger(LoggerConfig cfg) {
  // Replaces the whole configuration, Formatter included. A null Logger is allowed here, as
  // NewPublisher puts a nopLogger in its place.
  return [cfg = std::move(cfg)](Publisher& p) { p.loggerCfg = cfg; };
}

Publisher::Option PublisherWithRetries() {
  return [](Publisher& p) { p.retryPublish = true; };
}

platform::Result<std::shared_ptr<Publisher>> Publisher::NewPublisher(
    std::shared_ptr<Connection> conn, ExchangeParams exchange, const std::vector<Option>& options) {
  std::shared_ptr<Publisher> p(new Publisher());
  p->Conn = std::move(conn);
  p->exchangeParams = std::move(exchange);
  // The default goes in before the options and the null check comes after them: no option means
  // DefaultLogger, an explicit null means silence.
  p->loggerCfg.Logger = std::make_shared<DefaultLogger>();
  for (const auto& option : options) option(*p);
  if (!p->loggerCfg.Logger) p->loggerCfg.Logger = std::make_shared<nopLogger>();
  if (Error err = p->prepareChannelAndTransport(platform::Background())) {
    return platform::Fail(platform::Wrap(err, "tools rabbitmq NewPublisher prepareChannelAndTransport failed"));
  }
  // Started only after the first preparation succeeded, so a failed construction leaves no thread.
  // The thread owns a reference to the publisher, so dropping the caller's pointer does not end
  // it; Close does.
  std::thread([p] { p->watchReconnect(); }).detach();
  return p;
}

std::shared_ptr<platform::amqp::Channel> Publisher::channel() const {
  // Returns a copy of the pointer, so a caller's channel object stays alive even if the watcher
  // swaps ch_ meanwhile.
  std::lock_guard lock(ch_mu_);
  return ch_;
}

Error Publisher::prepareChannelAndTransport(const platform::Context& ctx) {
  // Publications wait for a channel that is declared and in confirm mode; a
  // failure anywhere leaves the publisher without a channel.
  {
    std::lock_guard lock(ch_mu_);
    ch_ = nullptr;
  }
  auto ch = Conn->Channel(ctx);
  if (!ch) {
    return platform::Wrap(platform::Wrap(ch.error(), "tools rabbitmq Publisher newChannel Channel failed"),
                          "tools rabbitmq Publisher prepareChannelAndTransport newChannel failed");
  }
  if (Error err = declareAndBind(ctx, *ch, bindingKey)) {
    return platform::Wrap(err, "tools rabbitmq Publisher prepareChannelAndTransport declareAndBind failed");
  }
  if (Error err = (*ch)->Confirm(ctx)) {
    return platform::Wrap(err, "tools rabbitmq Publisher prepareChannelAndTransport Confirm failed");
  }
  // The channel becomes visible only after declaration and Confirm. The lock is not held during
  // those calls, so a concurrent Publish sees no channel and backs off instead of blocking here.
  std::lock_guard lock(ch_mu_);
  ch_ = *ch;
  return {};
}

Error Publisher::send(const platform::Context& ctx, const std::shared_ptr<platform::amqp::Channel>& ch,
                      std::shared_ptr<const Message> m) {
  auto& out = *outstanding_;
  {
    std::unique_lock lock(out.mu);
    // The wait returns false only if ctx is stopped while there is still no room. With 65535
    // unconfirmed one more send passes and fills the last slot; the next one waits.
    if (!out.room.wait(lock, ctx.StopToken(), [&] { return out.unconfirmed < kMaxUnconfirmed; })) {
      return ctx.Err();
    }
    // Counted before publishing because the answer may arrive before Publish returns; the callback
    // would otherwise decrement an unsigned zero.
    ++out.unconfirmed;
  }
  Error err = ch->Publish(ctx, exchangeParams.Name, m->key, m->mandatory, m->immediate, m->msg,
                          [out = outstanding_, m](platform::amqp::Confirmation c) mutable {
                            std::lock_guard lock(out->mu);
                            --out->unconfirmed;
                            // Anything but an Ack keeps the message for another send. The slot is
                            // freed either way, so lost messages do not count against the limit.
                            if (c != platform::amqp::Confirmation::Ack) {
                              out->lost.push_back(std::move(m));
                              out->any_lost.store(true);
                            }
                            out->room.notify_all();
                          });
  // No answer is expected for a failed publish, so the slot is returned here. The message is not
  // put on the lost list: the caller still holds it and decides whether to try again.
  if (err) {
    std::lock_guard lock(out.mu);
    --out.unconfirmed;
    out.room.notify_all();
  }
  return err;
}

void Publisher::resendLost(const platform::Context& ctx, const std::shared_ptr<platform::amqp::Channel>& ch) {
  auto& out = *outstanding_;
  // Spares the usual publication, with nothing lost, from taking the mutex.
  if (!out.any_lost.load()) return;
  std::deque<std::shared_ptr<const Message>> todo;
  {
    std::lock_guard lock(out.mu);
    // The list is moved out because send locks the same mutex, which is not recursive. The flag is
    // cleared under this lock so that a loss reported afterwards sets it again.
    todo.swap(out.lost);
    out.any_lost.store(false);
  }
  while (!todo.empty()) {
    // Stops at the first failure to keep the order. With 1, 2, 3 lost and a failure at 2, message
    // 1 is gone from the list and 2, 3 go back to its front.
    if (send(ctx, ch, todo.front())) break;
    todo.pop_front();
  }
  if (todo.empty()) return;
  // Kept, in their order, ahead of any lost meanwhile.
  std::lock_guard lock(out.mu);
  out.lost.insert(out.lost.begin(), todo.begin(), todo.end());
  out.any_lost.store(true);
}

Error Publisher::declareAndBind(const platform::Context& ctx,
                                const std::shared_ptr<platform::amqp::Channel>& ch,
                                const std::string& key) {
  platform::amqp::ExchangeDeclareArgs ex;
  ex.name = exchangeParams.Name;
  ex.kind = exchangeParams.Kind;
  ex.durable = exchangeParams.Durable;
  ex.auto_delete = exchangeParams.AutoDelete;
  ex.internal = exchangeParams.Internal;
  ex.no_wait = exchangeParams.NoWait;
  ex.args = exchangeParams.Args;
  if (Error err = ch->ExchangeDeclare(ctx, ex)) {
    return platform::Wrap(err, "tools rabbitmq Publisher declareAndBind ExchangeDeclare failed");
  }
  if (!declareQueue) return {};
  platform::amqp::QueueDeclareArgs q;
  q.name = queueParams.Name;
  q.durable = queueParams.Durable;
  q.auto_delete = queueParams.AutoDelete;
  q.exclusive = queueParams.Exclusive;
  q.no_wait = queueParams.NoWait;
  q.args = queueParams.Args;
  auto info = ch->QueueDeclare(ctx, q);
  if (!info) return platform::Wrap(info.error(), "tools rabbitmq Publisher declareAndBind QueueDeclare failed");
  // Binds the name from the broker's reply, since queueParams.Name may be empty and the broker
  // then chooses one.
  if (Error err = ch->QueueBind(ctx, info->name, key, exchangeParams.Name, false, {})) {
    return platform::Wrap(err, "tools rabbitmq Publisher declareAndBind QueueBind failed");
  }
  return {};
}

Error Publisher::Publish(const platform::Context& ctx, const std::string& key, bool mandatory,
                         bool immediate, const platform::amqp::Publishing& msg) {
  // Trace injection (withTraceInjection) is never switched on in this
  // service; the message goes out as given.
  auto backoff = NewBackoff(maxTimeout, {BackoffWithLogger(loggerCfg.Logger)});
  // One immutable copy serves all attempts and the confirm callback, so the caller's msg need not
  // outlive this call.
  auto m = std::make_shared<const Message>(Message{key, mandatory, immediate, msg});
  for (;;) {
    auto ch = channel();
    Error err = ch ? send(ctx, ch, m) : kNoChannel;
    // Success means the channel accepted the message, not that the broker confirmed it; a later
    // refusal is handled through the lost list.
    if (!err) {
      // Publications the broker refused on a channel that lives on have no
      // reconnection to carry them: they go out behind this one.
      resendLost(ctx, ch);
      consecutiveErrors.store(0);
      LogParams params{exchangeParams.Name, key};
      // Doubled braces print as single ones: exchange "ex" and key "k" give "{ex k}".
      std::string text = loggerCfg.Formatter ? loggerCfg.Formatter(params)
                                             : fmt::format("{{{} {}}}", params.ExchangeName, params.Key);
      // The text is passed as an operand, not as a format, so its braces are not read as
      // placeholders.
      loggerCfg.Logger->InfolnWithCtx(ctx, text);
      return {};
    }
    loggerCfg.Logger->WarninglnWithCtx(ctx, fmt::format("tools rabbitmq Publisher Publish failed: {}", err));
    // The count is shared by concurrent callers, and any success resets it. Broken turns true at
    // the 11th failure in a row.
    consecutiveErrors.fetch_add(1);
    // Once the watcher has ended, no new channel will be prepared, so waiting would be pointless
    // even with retries on.
    if (!retryPublish || connClosed.load()) {
      return platform::Wrap(err, "tools rabbitmq Publisher Publish retryPublish failed");
    }
    if (Error werr = backoff->BackoffRetry(ctx)) {
      return platform::Wrap(werr, "tools rabbitmq Publish BackoffRetry failed");
    }
  }
}

void Publisher::watchReconnect() {
  const platform::Context none = platform::Background();
  for (;;) {
    // Room for one, so that an event's error is kept even when the watcher
    // is not waiting at the very moment of the broadcast.
    auto closed = Conn->NotifyClose(std::make_shared<platform::Channel<Error>>(1));
    auto reconnected = Conn->NotifyReconnect(std::make_shared<platform::Channel<Error>>(1));
    std::optional<bool> stop;
    std::optional<Error> rec, cls;
    // The result is the position in this list: 0 for Close, 1 for a reconnection, 2 for the
    // connection's end.
    auto which = platform::Select(none, platform::Recv(close_, stop), platform::Recv(*reconnected, rec),
                                  platform::Recv(*closed, cls));
    if (!which || *which == 0) break;
    if (*which == 2) {
      if (cls && *cls) loggerCfg.Logger->ErrorfWithCtx(none, "tools rabbitmq Publisher watchReconnect NotifyClose failed: {}", *cls);
      break;
    }
    // A reconnection event without an error means the connection is back; one with an error means
    // reconnecting failed.
    if (rec && *rec) {
      loggerCfg.Logger->ErrorfWithCtx(none, "tools rabbitmq Publisher watchReconnect NotifyReconnect failed: {}", *rec);
      break;
    }
    // A failure here leaves ch_ null, so later publications fail with kNoChannel.
    if (Error err = prepareChannelAndTransport(none)) {
      loggerCfg.Logger->ErrorfWithCtx(none, "tools rabbitmq Publisher watchReconnect prepareChannelAndTransport failed: {}", err);
      break;
    }
    // What the old connection took down unanswered goes out first.
    resendLost(none, channel());
    loggerCfg.Logger->InfolnWithCtx(none, "tools rabbitmq Publisher watchReconnect reconnected successfully");
  }
  // Reached by every way out of the loop; from here on Publish makes a single attempt.
  connClosed.store(true);
}

Error Publisher::Close() {
  bool signal = true;
  // The queue has room for one signal and TrySend does not wait, so this returns even if the
  // watcher has already ended.
  close_.TrySend(signal);
  auto ch = channel();
  if (!ch) return {};
  return platform::Wrap(ch->Close(platform::Background()), "rabbitmq Publisher Close Close failed");
}

}  // namespace tools::rabbitmq
