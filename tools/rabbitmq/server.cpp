/*
 * Runs the router's groups against a broker connection: it declares each group's exchange and
 * queue on one channel per worker, then starts a thread per channel that passes deliveries through
 * the matching handler chain. ListenAndServe blocks and repeats that setup after every reconnect,
 * until the connection closes, the context ends or a step fails. Channels are tracked under mu_,
 * threads and their running count under workers_mu_. Shutdown cancels the consumers, waits for the
 * count to reach zero and closes the connection; the destructor joins the threads.
 */
#include "tools/rabbitmq/server.h"

#include <optional>
#include <utility>

#include "platform/sync/select.h"
#include "platform/sync/task_group.h"
#include "tools/rabbitmq/context.h"

namespace tools::rabbitmq {
namespace {

// How long Shutdown gives the connection's close when its context has ended.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

}  // namespace

Server::Server(std::shared_ptr<Connection> conn, std::shared_ptr<const Router> router)
    : Conn(std::move(conn)), router_(std::move(router)), logger_(std::make_shared<DefaultLogger>()) {
  std::tie(workers_ctx_, cancel_workers_) = platform::WithCancel(platform::Background());
}

Server::~Server() {
  // Cancelling comes first: a worker still waiting for a delivery would otherwise keep the joins
  // below from finishing.
  cancel_workers_();
  std::vector<std::jthread> threads;
  {
    // The threads are moved out under the lock but joined after it is released, since a finishing
    // worker takes workers_mu_ in workerDone and would deadlock against a join that held it.
    std::lock_guard lock(workers_mu_);
    threads = std::move(worker_threads_);
  }
  // Each worker returns once its delivery queue closes or its context ends;
  // the jthreads join here.
}

platform::Error Server::ListenAndServe(const platform::Context& ctx) {
  for (;;) {
    logger_->InfolnWithCtx(ctx, "tools rabbitmq Server ListenAndServe started listening");
    // All groups are bound before consumeGroups starts any worker, so a failed declaration in a
    // later group ends the pass before its consumers start.
    for (const RouterGroup& group : router_->queuesGroups()) {
      if (platform::Error err = bindGroup(ctx, group)) {
        return platform::Wrap(err, "tools rabbitmq Server ListenAndServe bindGroup failed");
      }
    }
    if (platform::Error err = consumeGroups(ctx)) return err;

    auto closed = Conn->NotifyClose(std::make_shared<platform::Channel<platform::Error>>(0));
    auto reconnected =
        Conn->NotifyReconnect(std::make_shared<platform::Channel<platform::Error>>(0));
    std::optional<platform::Error> close_event, reconnect_event;
    // The result is the position of the receive that fired: 0 for a close, 1 for a reconnect. An
    // ended context gives an error instead.
    auto which = platform::Select(ctx, platform::Recv(closed.get(), close_event),
                                  platform::Recv(reconnected.get(), reconnect_event));
    if (!which) return platform::Wrap(which.error(), "tools rabbitmq Server ListenAndServe Done failed");
    if (*which == 0) {
      // A queue closed without a value is a close without error.
      if (close_event && *close_event) {
        return platform::Wrap(*close_event, "tools rabbitmq Server ListenAndServe NotifyClose failed");
      }
      return {};
    }
    // A reconnect without an error falls through to the next pass of the loop, which opens fresh
    // channels and declares everything again.
    if (reconnect_event && *reconnect_event) {
      return platform::Wrap(*reconnect_event,
                            "tools rabbitmq Server ListenAndServe NotifyReconnect failed");
    }
    // The old channels died with the old connection; their workers end as
    // their delivery queues close.
    std::lock_guard lock(mu_);
    // Without this, the next consumeGroups would also try to consume on the dead channels. The
    // group keys stay, with empty lists that bindGroup refills.
    for (auto& [group, channels] : routerGroupChannels) channels.clear();
  }
}

// Opens one channel per worker and repeats the declarations on each; declaring again with equal
// parameters changes nothing at the broker. With 3 workers and 2 keys this makes 3 channels and 6
// QueueBind calls.
platform::Error Server::bindGroup(const platform::Context& ctx, const RouterGroup& group) {
  for (int i = 0; i < group.workers(); ++i) {
    auto channel = Conn->Channel(ctx);
    if (!channel) {
      return platform::Wrap(
          platform::Wrap(channel.error(), "tools rabbitmq Server newChannel Channel failed"),
          "tools rabbitmq Server bindGroup newChannel failed");
    }
    std::shared_ptr<platform::amqp::Channel> ch = *channel;
    {
      std::lock_guard lock(mu_);
      // The group's address serves as the key, which works because the router's list never
      // relocates its elements. The channel is recorded before the declarations, so Shutdown can
      // already see it.
      routerGroupChannels[&group].push_back(ch);
    }
    const ExchangeParams& ex = group.exchangeParams();
    if (platform::Error err = ch->ExchangeDeclare(ctx, {.name = ex.Name,
                                                        .kind = ex.Kind,
                                                        .durable = ex.Durable,
                                                        .auto_delete = ex.AutoDelete,
                                                        .internal = ex.Internal,
                                                        .no_wait = ex.NoWait,
                                                        .args = ex.Args})) {
      return platform::Wrap(err, "tools rabbitmq Server bindGroup ExchangeDeclare failed");
    }
    const QueueParams& q = group.queueParams();
    auto queue = ch->QueueDeclare(ctx, {.name = q.Name,
                                        .durable = q.Durable,
                                        .auto_delete = q.AutoDelete,
                                        .exclusive = q.Exclusive,
                                        .no_wait = q.NoWait,
                                        .args = q.Args});
    if (!queue) {
      return platform::Wrap(queue.error(), "tools rabbitmq Server bindGroup QueueDeclare failed");
    }
    const QualityOfService& qos = group.qos();
    // The count must fit in 16 bits and the size in 32, or the casts drop the high bits. With the
    // last argument false, RabbitMQ applies the limit to each consumer rather than to the whole
    // channel.
    if (platform::Error err = ch->Qos(ctx, static_cast<std::uint16_t>(qos.PrefetchCount),
                                      static_cast<std::uint32_t>(qos.PrefetchSize), false)) {
      return platform::Wrap(err, "tools rabbitmq Server bindGroup Qos failed");
    }
    for (const std::string& key : group.bindings()) {
      if (platform::Error err = ch->QueueBind(ctx, queue->name, key, ex.Name, false, {})) {
        return platform::Wrap(err, "tools rabbitmq Server bindGroup QueueBind failed");
      }
    }
  }
  return {};
}

platform::Error Server::consumeGroups(const platform::Context& ctx) {
  std::map<const RouterGroup*, Channels> groups;
  {
    std::lock_guard lock(mu_);
    // Works on a copy so that mu_ is not held during the broker calls below; the shared pointers
    // keep the channels alive.
    groups = routerGroupChannels;
  }
  for (auto& [group, channels] : groups) {
    const ConsumerParams& consumer = group->queueConsumerParams();
    for (const auto& ch : channels) {
      // Workers of a group share one consumer tag. AMQP tags are local to a channel, so they do
      // not clash, and Shutdown can cancel each by the same name.
      auto deliveries = ch->Consume(ctx, {.queue = group->queueParams().Name,
                                          .consumer_tag = consumer.ConsumerName,
                                          .auto_ack = consumer.AutoAck,
                                          .args = consumer.ConsumerArgs});
      if (!deliveries) {
        return platform::Wrap(deliveries.error(),
                              "tools rabbitmq Server ListenAndServe Consume failed");
      }
      // The worker waits on its queue until it closes, ctx ends or the server
      // goes away.
      auto [worker_ctx, cancel] = platform::WithCancel(ctx);
      std::lock_guard lock(workers_mu_);
      // Counted before the thread exists, so Shutdown cannot see zero while a worker is about to
      // start. A worker that ends at once waits in workerDone until this lock is released.
      ++running_workers_;
      worker_threads_.emplace_back([this, worker_ctx, cancel, deliveries = *deliveries, ch,
                                    group = group] {
        // The worker's context derives from the caller's ctx, so this guard ties it to
        // workers_ctx_ as well, letting the destructor end it.
        platform::CancelGuard on_server_end(workers_ctx_, cancel);
        worker(worker_ctx, deliveries, ch, *group);
        workerDone();
      });
    }
  }
  return {};
}

void Server::worker(const platform::Context& ctx,
                    std::shared_ptr<platform::Channel<platform::amqp::Delivery>> deliveries,
                    std::shared_ptr<platform::amqp::Channel> channel, const RouterGroup& group) {
  for (;;) {
    auto next = deliveries->Receive(ctx);
    // A failed receive, such as an ended context, and a closed queue both end the worker.
    if (!next || !*next) return;
    platform::amqp::Delivery& delivery = **next;
    logger_->TracefWithCtx(ctx, "tools rabbitmq Server worker: received message with routingKey {}",
                           delivery.routing_key);
    // The routing key must be read before the delivery is moved into the context below.
    std::vector<ControllerFunc> handlers = group.engine().Route(delivery.routing_key);
    if (handlers.empty()) continue;  // neither acknowledged nor rejected
    DeliveryContext c(ctx, std::move(delivery), channel, std::move(handlers), logger_);
    // The lambda itself returns no error, so err is set only by a caught panic. It is logged and
    // the worker goes on to the next delivery.
    platform::Error err = platform::CatchPanic([&] {
      c.Next();
      return platform::Error();
    });
    if (err) logger_->ErrorfWithCtx(ctx, "tools rabbitmq Server worker: handler failed: {}", err);
  }
}

void Server::workerDone() {
  std::lock_guard lock(workers_mu_);
  // Changing the count under the mutex that Shutdown waits with means the wakeup cannot be lost.
  --running_workers_;
  workers_cv_.notify_all();
}

// Consumers are cancelled before the wait, so that workers run out of deliveries, and the
// connection closes last, so that handlers still running keep their channel while the wait lasts.
platform::Error Server::Shutdown(const platform::Context& ctx) {
  std::map<const RouterGroup*, Channels> groups;
  {
    std::lock_guard lock(mu_);
    groups = routerGroupChannels;
  }
  for (auto& [group, channels] : groups) {
    for (const auto& ch : channels) {
      (void)ch->Cancel(ctx, group->queueConsumerParams().ConsumerName);
    }
  }
  bool drained;
  {
    std::unique_lock lock(workers_mu_);
    // Yields the predicate's value: true once no worker runs, false if ctx is stopped while some
    // still do.
    drained = workers_cv_.wait(lock, ctx.StopToken(), [&] { return running_workers_ == 0; });
  }
  // Checked apart from drained, because ctx can end just after the last worker leaves. The close
  // then gets its own timeout, yet Shutdown still returns success.
  if (ctx.Done()) {
    // The caller's time is up, but the connection must still close: give
    // the close handshake a few seconds of its own.
    auto [close_ctx, cancel] = platform::WithTimeout(platform::Background(), kCloseTimeout);
    Conn->Close(close_ctx);
    cancel();
  } else {
    Conn->Close(ctx);
  }
  if (!drained) return platform::Error::New("tools rabbitmq Server Shutdown interrupted");
  return {};
}

ServerOption ServerWithLogger(std::shared_ptr<const Logger> logger) {
  return [logger = std::move(logger)](Server& s) { s.set_logger(logger); };
}

std::unique_ptr<Server> NewServer(std::shared_ptr<Connection> conn,
                                  std::shared_ptr<const Router> router,
                                  const std::vector<ServerOption>& options) {
  auto server = std::make_unique<Server>(std::move(conn), std::move(router));
  // Options run in order before the caller gets the server, so a later one overrides an earlier
  // one and the logger is set before any worker reads it.
  for (const ServerOption& option : options) option(*server);
  return server;
}

}  // namespace tools::rabbitmq
