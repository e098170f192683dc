#pragma once

// An AMQP 0-9-1 client connection and its channels, on rabbitmq-c.
//
// Threading: one I/O thread per connection owns the socket and all of the C
// client's state. Every other thread talks to it through a command queue and
// an eventfd wake-up; the I/O thread waits with poll() on the socket and the
// eventfd, with a timeout that serves the heartbeats. Connection and Channel
// are safe for concurrent use from any number of threads.
//
// Every operation that waits for the broker takes a Context and returns when
// it ends (the command may still be carried out by the I/O thread later).
// Publish, Ack, Nack and Reject wait for no answer: they queue a frame and
// return, so a publication costs at most one wake-up of the I/O thread.
//
// Publisher confirms: after Confirm, the broker answers every publication on
// the channel with basic.ack (it has taken the message: routed it, or found
// no queue for it) or basic.nack (it could not). A publication made with an
// OnConfirm callback hears which, or Lost when the channel ended before the
// broker answered; exactly one call, on the I/O thread.
//
// Close notifications: NotifyClose subscribers of a connection receive the
// error that ended it (the broker's code and text in an AmqpError payload, or
// a network error), or no value when this process closed it; then their
// queue is closed. A subscription made after the close just sees its queue
// closed. Values are offered without waiting: give the queue room for one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/amqp/errors.h"
#include "platform/amqp/message.h"
#include "platform/amqp/table.h"
#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/sync/channel.h"

namespace platform::amqp {

// How to reach and log in to a broker. User, password and vhost are used as
// they are (no URL, no escaping), so any character works in them.
struct Config {
  std::string host = "127.0.0.1";
  std::uint16_t port = 5672;
  std::string user = "guest";
  std::string password = "guest";
  std::string vhost = "/";
  // Our proposed heartbeat; the smaller of this and the broker's is used,
  // and the connection counts as lost after two silent intervals.
  std::chrono::seconds heartbeat{10};
  std::string locale = "en_US";
  std::uint32_t frame_max = 131072;
  std::uint16_t channel_max = 2047;
  // Deliveries buffered per consumer before the connection stops reading
  // from the socket until the consumer catches up.
  std::size_t delivery_buffer = 256;
};

// The broker's flow-control notice (connection.blocked / unblocked).
struct Blocking {
  bool active = false;
  std::string reason;
};

struct ExchangeDeclareArgs {
  std::string name;
  std::string kind = "direct";  // direct, fanout, topic, headers
  bool passive = false;
  bool durable = false;
  bool auto_delete = false;
  bool internal = false;
  bool no_wait = false;
  Table args;
};

struct QueueDeclareArgs {
  std::string name;  // empty: the broker names it
  bool passive = false;
  bool durable = false;
  bool auto_delete = false;
  bool exclusive = false;
  bool no_wait = false;
  Table args;
};

// What the broker answered to queue.declare (with no_wait: the given name, zeros).
struct QueueInfo {
  std::string name;
  std::uint32_t messages = 0;
  std::uint32_t consumers = 0;
};

struct ConsumeArgs {
  std::string queue;
  std::string consumer_tag;  // empty: the broker makes one up
  bool auto_ack = false;
  bool exclusive = false;
  bool no_local = false;
  bool no_wait = false;
  Table args;
};

// What became of one publication on a channel in confirm mode.
enum class Confirmation { Ack, Nack, Lost };
// Runs on the connection's I/O thread: must return quickly and never wait
// for the connection.
using OnConfirm = std::function<void(Confirmation)>;

class Channel;
class ConnectionImpl;

class Connection {
 public:
  // Opens a TCP connection (non-blocking connect), logs in with PLAIN and
  // opens the vhost; bounded by ctx (and by 30 s when ctx has no deadline).
  // Errors never contain the password.
  static Result<std::shared_ptr<Connection>> Dial(const Context& ctx, const Config& config);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a new channel.
  Result<std::shared_ptr<Channel>> OpenChannel(const Context& ctx);

  // Closes the connection (connection.close handshake, bounded by ctx) and
  // ends its I/O thread; subscribers see their queues closed without a
  // value. Fails with ErrClosed when it was already closed.
  Error Close(const Context& ctx);

  bool IsClosed() const;
  // "ip:port" of our end of the socket.
  std::string LocalAddr() const;
  // The negotiated heartbeat interval (0: heartbeats off).
  std::chrono::seconds Heartbeat() const;

  // See the header comment. Returns queue.
  std::shared_ptr<platform::Channel<Error>> NotifyClose(
      std::shared_ptr<platform::Channel<Error>> queue);
  // Receives each flow-control notice (offered without waiting); closed with
  // the connection.
  std::shared_ptr<platform::Channel<Blocking>> NotifyBlocked(
      std::shared_ptr<platform::Channel<Blocking>> queue);

  explicit Connection(std::shared_ptr<ConnectionImpl> impl);

 private:
  std::shared_ptr<ConnectionImpl> impl_;
};

class ChannelImpl;

// One AMQP channel of a connection. Safe for concurrent use; the frames of
// one channel go out in the order the calls were made.
class Channel : public Acknowledger {
 public:
  ~Channel() override;

  Error ExchangeDeclare(const Context& ctx, const ExchangeDeclareArgs& args);
  Result<QueueInfo> QueueDeclare(const Context& ctx, const QueueDeclareArgs& args);
  Error QueueBind(const Context& ctx, const std::string& queue, const std::string& key,
                  const std::string& exchange, bool no_wait = false, const Table& args = {});
  Error Qos(const Context& ctx, std::uint16_t prefetch_count, std::uint32_t prefetch_size = 0,
            bool global = false);

  // Queues basic.publish with the message's properties and body. Waits only
  // while the connection's outgoing queue is full. Fails with ErrClosed when
  // the channel is closed.
  // on_confirm (channels in confirm mode only) is called once with what
  // became of the message, unless the call itself fails.
  Error Publish(const Context& ctx, const std::string& exchange, const std::string& key,
                bool mandatory, bool immediate, const Publishing& msg, OnConfirm on_confirm = {});

  // Puts the channel into confirm mode (confirm.select; see the header
  // comment). Publications are numbered from 1 from then on.
  Error Confirm(const Context& ctx);

  // Starts a consumer; its deliveries arrive on the returned queue (bounded
  // by Config::delivery_buffer), which is closed when the consumer is
  // cancelled or the channel closes.
  Result<std::shared_ptr<platform::Channel<Delivery>>> Consume(const Context& ctx,
                                                              const ConsumeArgs& args);
  Error Cancel(const Context& ctx, const std::string& consumer_tag, bool no_wait = false);

  Error Ack(std::uint64_t delivery_tag, bool multiple) override;
  Error Nack(std::uint64_t delivery_tag, bool multiple, bool requeue) override;
  Error Reject(std::uint64_t delivery_tag, bool requeue) override;

  // channel.close handshake, bounded by ctx. Fails with ErrClosed when it
  // was already closed.
  Error Close(const Context& ctx);
  bool IsClosed() const;
  std::uint16_t Id() const;

  // Like Connection::NotifyClose, for this channel: the broker's channel
  // error, or the connection's error when the whole connection ended.
  std::shared_ptr<platform::Channel<Error>> NotifyClose(
      std::shared_ptr<platform::Channel<Error>> queue);

  explicit Channel(std::shared_ptr<ChannelImpl> impl);

 private:
  std::shared_ptr<ChannelImpl> impl_;
};

}  // namespace platform::amqp
