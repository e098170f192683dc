/*
 * Runs an AMQP connection through the C client, whose state belongs to one detached I/O thread
 * once Dial has logged in. Calls on Connection and Channel become commands, queued under the
 * connection's mutex and announced through an eventfd; declarations and the like wait for their
 * result, while publications and acknowledgements return once queued. The thread reads frames,
 * runs commands and keeps heartbeats, passing deliveries to consumer queues and broker answers to
 * confirmation callbacks. The first failure given to Die ends the loop, and Finish then releases
 * the waiting callers, channels and subscribers.
 */
#include "platform/amqp/connection.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/amqp/internal/codec.h"

namespace platform::amqp {

using internal::String;

namespace {

constexpr std::chrono::seconds kDefaultDialTimeout{30};
// Bound of one broker round trip made by the I/O thread (declare, bind...).
constexpr std::chrono::seconds kRpcTimeout{30};
// Publications and acknowledgements queued for the I/O thread before
// publishers wait for room.
constexpr std::size_t kMaxQueuedCommands = 8192;
// While a consumer's queue is full the socket is not read; the I/O thread
// looks again after this long.
constexpr int kStalledRetryMs = 20;

// The result becomes the last argument of MakeAmqpError when the broker closes a channel or the
// connection. For example 404 gives true, while 501 and 504 are not listed and give false.
bool SoftError(int code) {
  switch (code) {
    case 311: case 312: case 313: case 320: case 403: case 404: case 405: case 406:
      return true;
    default:
      return false;
  }
}

// A loss of the connection that the broker did not announce (network error,
// heartbeat timeout): code 501 like a framing error, the library's text.
Error NetworkError(int status) {
  // The third argument is false for errors made on this side, as here, and true where code and
  // text come from the broker's close method.
  return MakeAmqpError(501, amqp_error_string2(status), false, false);
}

// Splits a duration into seconds and microseconds: 1.5 s gives 1 and 500000. Less than a
// millisecond, or a negative rest when the deadline has passed, is raised to 1000 microseconds, so
// the C client never gets a zero or negative timeout.
struct Timeval {
  explicit Timeval(Clock::duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    if (us < 1000) us = 1000;
    tv.tv_sec = us / 1000000;
    tv.tv_usec = us % 1000000;
  }
  timeval tv{};
};

// Closes fd on every way out unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() { if (fd >= 0) ::close(fd); }
  // Clears the member before returning, so the destructor leaves the descriptor to its new owner.
  int Release() { int f = fd; fd = -1; return f; }
};

}  // namespace

// ---------------------------------------------------------------------------
// ChannelImpl: a channel's state. Fields marked (io) are touched by the I/O
// thread only.

class ChannelImpl {
 public:
  ChannelImpl(std::shared_ptr<ConnectionImpl> conn, std::uint16_t id) : conn_(std::move(conn)), id_(id) {}

  // The connection's channels_ points back here, which makes a cycle. It is broken when the
  // channel is erased from that map or Finish clears it; an entry left behind would keep both
  // objects alive.
  std::shared_ptr<ConnectionImpl> conn_;
  const std::uint16_t id_;
  // Set by the I/O thread in Finish and read by callers as well, hence atomic. A caller's look at
  // it is just an early refusal; commands look again when they run.
  std::atomic<bool> closed_{false};

  std::mutex mu_;
  std::vector<std::shared_ptr<platform::Channel<Error>>> close_subs_;  // guarded by mu_

  // A non-empty backlog means that the queue was found full. Later deliveries must then join the
  // backlog too, or they would overtake the earlier ones.
  struct Consumer {
    std::shared_ptr<platform::Channel<Delivery>> queue;
    std::deque<Delivery> backlog;  // deliveries that did not fit into queue
  };
  std::map<std::string, Consumer> consumers_;  // (io)
  // Weak because the Channel handle holds this object, and a strong pointer would keep both alive.
  // Once the user has dropped the handle, lock gives null and deliveries carry no acknowledger.
  std::weak_ptr<Channel> handle_;              // (io) the acknowledger for deliveries

  // Confirm mode (io): the number of the last publication, and the callbacks
  // of the publications the broker has not answered yet, by number.
  std::atomic<bool> confirming_{false};  // set once, by the I/O thread
  // Counts from 1 once confirm mode is on, in step with the broker's own numbering of the
  // channel's publications.
  std::uint64_t published_ = 0;
  std::map<std::uint64_t, OnConfirm> unconfirmed_;

  // The broker's basic.ack or basic.nack of tag (and of every earlier one
  // when multiple; tag 0 with multiple means all). (io)
  void Confirmed(std::uint64_t tag, bool multiple, Confirmation what) {
    if (!multiple) {
      // A tag without an entry is normal: the publication may have been made without a callback.
      auto it = unconfirmed_.find(tag);
      if (it == unconfirmed_.end()) return;
      OnConfirm cb = std::move(it->second);
      unconfirmed_.erase(it);
      cb(what);
      return;
    }
    // upper_bound makes the range include tag itself. With 1, 2, 4 and 5 outstanding, tag 4 with
    // multiple takes 1, 2 and 4 and leaves 5.
    auto end = tag == 0 ? unconfirmed_.end() : unconfirmed_.upper_bound(tag);
    std::map<std::uint64_t, OnConfirm> done;
    done.insert(std::make_move_iterator(unconfirmed_.begin()), std::make_move_iterator(end));
    unconfirmed_.erase(unconfirmed_.begin(), end);
    // Callbacks run on the I/O thread, after their entries have left the map. One that waits for a
    // result from this same connection would block the thread that has to produce it.
    for (auto& [n, cb] : done) cb(what);
  }

  // Marks the channel closed and ends its consumers and subscriptions; err
  // (possibly empty) goes to the subscribers. (io)
  void Finish(const Error& err) {
    // Set before mu_ is taken below. NotifyClose tests the flag under mu_, so a new subscriber is
    // either in the list swapped out here or sees the flag and gets a closed queue.
    closed_.store(true);
    for (auto& [tag, c] : consumers_) c.queue->Close();
    consumers_.clear();
    // The broker can no longer answer these publications, so each callback learns of the loss now.
    // The swap empties the member before foreign code runs.
    std::map<std::uint64_t, OnConfirm> lost;
    lost.swap(unconfirmed_);
    for (auto& [n, cb] : lost) cb(Confirmation::Lost);
    std::vector<std::shared_ptr<platform::Channel<Error>>> subs;
    {
      std::lock_guard lock(mu_);
      subs.swap(close_subs_);
    }
    for (auto& q : subs) {
      // An end without an error closes the queue and sends nothing, which is how a subscriber
      // tells an orderly close from a failure.
      if (err) {
        Error copy = err;
        q->TrySend(copy);
      }
      q->Close();
    }
  }
};

// ---------------------------------------------------------------------------
// ConnectionImpl: owns the C client's state and the I/O thread.

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  // Once Submit has accepted a command, either run or fail is its end, not both. A command that
  // Submit refuses gets neither call, just the returned error. fail may be empty, as for
  // acknowledgements, and the command is then dropped silently.
  struct Command {
    std::function<void()> run;        // on the I/O thread
    std::function<void(Error)> fail;  // when the connection ended before run
    bool bounded = false;             // counts against kMaxQueuedCommands
  };

  ConnectionImpl(amqp_connection_state_t state, int fd, int event_fd, const Config& config)
      : state_(state), fd_(fd), event_fd_(event_fd), config_(config) {
    // The value agreed with the broker, so the state must already be logged in. Zero switches off
    // both the sending and the watching of heartbeats in Loop.
    heartbeat_ = std::chrono::seconds(amqp_get_heartbeat(state_));
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      char host[INET6_ADDRSTRLEN] = {0};
      unsigned port = 0;
      if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
        local_addr_ = fmt::format("{}:{}", host, port);
      } else if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
        local_addr_ = fmt::format("[{}]:{}", host, port);
      }
    }
  }

  ~ConnectionImpl() {
    // Finish destroys the state and sets it to null, so this acts only if Finish has not run. fd_
    // is not closed here because it belongs to the state.
    if (state_ != nullptr) amqp_destroy_connection(state_);
    if (event_fd_ >= 0) ::close(event_fd_);
  }

  void Start() {
    // The thread keeps the connection alive until it ends; it ends when the
    // connection is closed or lost.
    std::thread([self = shared_from_this()] { self->Loop(); }).detach();
  }

  // Queues cmd for the I/O thread; waits for room only for bounded commands.
  Error Submit(const Context& ctx, Command cmd) {
    {
      std::unique_lock lock(mu_);
      if (cmd.bounded) {
        std::stop_token token = ctx.StopToken();
        // The wait also ends when the connection does, so publishers are not left waiting for room
        // that will never come. It returns false when the context stops while there is still no
        // room.
        if (!room_.wait(lock, token, [&] { return finished_ || queued_bounded_ < kMaxQueuedCommands; })) {
          return ctx.Err();
        }
        // Counted before finished_ is tested, which is why the refusal below takes the count back.
        ++queued_bounded_;
      }
      if (finished_) {
        if (cmd.bounded) --queued_bounded_;
        return ErrClosed;
      }
      commands_.push_back(std::move(cmd));
    }
    Wake();
    return {};
  }

  // Runs fn on the I/O thread and waits for its result, bounded by ctx.
  template <class T>
  Result<T> Call(const Context& ctx, std::function<Result<T>()> fn) {
    // The reply channel is shared with the command and has room for one result. If the caller's
    // context ends first, the command still runs later and its result goes into the channel with
    // nobody waiting; nothing refers to the caller's stack.
    auto reply = std::make_shared<platform::Channel<Result<T>>>(1);
    Command cmd;
    cmd.run = [reply, fn = std::move(fn)] {
      Result<T> r = fn();
      reply->TrySend(r);
    };
    cmd.fail = [reply](Error err) {
      Result<T> r = Fail(err);
      reply->TrySend(r);
    };
    if (Error e = Submit(ctx, std::move(cmd))) return Fail(e);
    auto got = reply->Receive(ctx);
    if (!got) return Fail(got.error());
    if (!*got) return Fail(ErrClosed);
    return std::move(**got);
  }

  Error CallVoid(const Context& ctx, std::function<Error()> fn) {
    auto r = Call<bool>(ctx, [fn = std::move(fn)]() -> Result<bool> {
      if (Error e = fn()) return Fail(e);
      return true;
    });
    return r ? Error{} : r.error();
  }

  bool IsClosed() {
    std::lock_guard lock(mu_);
    return finished_;
  }

  // Adds q to subs, or closes it at once when the connection has ended.
  template <class T>
  std::shared_ptr<platform::Channel<T>> Subscribe(std::vector<std::shared_ptr<platform::Channel<T>>>& subs,
                                                  std::shared_ptr<platform::Channel<T>> q) {
    // Finish sets finished_ and swaps the lists under this same mutex, so a queue is either in the
    // list it empties or closed here. None can be missed in between.
    std::lock_guard lock(mu_);
    if (finished_) {
      q->Close();
    } else {
      subs.push_back(q);
    }
    return q;
  }

  // --- I/O thread only -----------------------------------------------------

  // Turns a reply of a synchronous method into an error; a broker close of
  // the channel or connection is answered and recorded.
  Error CheckReply(amqp_rpc_reply_t r, ChannelImpl* ch) {
    switch (r.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return {};
      case AMQP_RESPONSE_NONE:
        // The failures of the connection itself are passed to Die and returned as dead_, so a
        // caller sees the first recorded cause even when this reply is a later symptom.
        Die(MakeAmqpError(501, "missing RPC reply", false, false));
        return dead_;
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        Die(NetworkError(r.library_error));
        return dead_;
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          OnConnectionClose(*static_cast<amqp_connection_close_t*>(r.reply.decoded));
          return dead_;
        }
        // ch is null while a channel is being opened or the connection closed: there is no
        // registered channel to finish, and a channel close then falls through to the 541 error.
        if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD && ch != nullptr) {
          return OnChannelClose(ch, *static_cast<amqp_channel_close_t*>(r.reply.decoded));
        }
        return MakeAmqpError(541, fmt::format("unexpected method {:#x}", r.reply.id), false, false);
    }
    return MakeAmqpError(541, "unknown reply type", false, false);
  }

  // Sends a method without waiting for an answer; a send failure ends the connection.
  Error SendMethod(std::uint16_t channel, amqp_method_number_t id, void* decoded) {
    int status = amqp_send_method(state_, channel, id, decoded);
    if (status != AMQP_STATUS_OK) {
      Die(NetworkError(status));
      return dead_;
    }
    // Any frame sent shows the broker that this side is alive, so it puts off the next heartbeat.
    last_send_ = Clock::now();
    return {};
  }

  ChannelImpl* FindOpen(std::uint16_t id) {
    auto it = channels_.find(id);
    // Null for an unknown id as well as a closed channel; HandleFrame drops late frames for both.
    if (it == channels_.end() || it->second->closed_.load()) return nullptr;
    return it->second.get();
  }

  Result<std::shared_ptr<ChannelImpl>> OpenChannelIo() {
    std::uint16_t max = amqp_get_channel_max(state_);
    // Zero means that no limit was agreed, so the whole 16-bit range is used.
    if (max == 0) max = 65535;
    std::uint16_t id = 0;
    for (std::uint32_t tries = 0; tries < max; ++tries) {
      // Ids go round instead of restarting at the lowest free one, so a closed id is not reused at
      // once. With a maximum of 3, the id after 3 is 1; 0 is left out because it is the
      // connection's own channel.
      next_channel_ = next_channel_ >= max ? 1 : next_channel_ + 1;
      if (!channels_.contains(next_channel_)) {
        id = next_channel_;
        break;
      }
    }
    if (id == 0) return Fail(MakeAmqpError(504, "no free channel id", false, false));
    amqp_channel_open(state_, id);
    last_send_ = Clock::now();
    auto ch = std::make_shared<ChannelImpl>(shared_from_this(), id);
    // The channel enters channels_ only after the broker has agreed, so a failed opening leaves no
    // entry behind.
    if (Error e = CheckReply(amqp_get_rpc_reply(state_), nullptr)) return Fail(e);
    channels_[id] = ch;
    return ch;
  }

  Error OnChannelClose(ChannelImpl* ch, const amqp_channel_close_t& m) {
    // The error is built first because the text in m lives in the C client's memory. Then come the
    // answer the protocol demands, the end of the channel's users, and last the erasure, after
    // which ch may be gone.
    Error err = MakeAmqpError(m.reply_code, String(m.reply_text), true, SoftError(m.reply_code));
    amqp_channel_close_ok_t ok{};
    (void)SendMethod(ch->id_, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    ch->Finish(err);
    channels_.erase(ch->id_);
    return err;
  }

  void OnConnectionClose(const amqp_connection_close_t& m) {
    Error err = MakeAmqpError(m.reply_code, String(m.reply_text), true, SoftError(m.reply_code));
    amqp_connection_close_ok_t ok{};
    // Sent directly and not through SendMethod: a send failure there would call Die first, and the
    // broker's reason would be lost.
    amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    Die(err);
  }

  // Records the end of the connection; the loop stops after the current step.
  void Die(Error err) {
    // The first cause wins, since later errors are mostly its consequences. An empty error is
    // replaced by ErrClosed because dead_ also serves as the loop's stop sign.
    if (!dead_) dead_ = err ? err : ErrClosed;
  }

  void Wake() {
    // Only the first of several submitters writes to the eventfd; the others see the flag set and
    // rely on that pending wake-up.
    if (!wake_pending_.exchange(true, std::memory_order_acq_rel)) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof one);
    }
  }

  void RunCommands() {
    std::deque<Command> batch;
    {
      std::lock_guard lock(mu_);
      // The whole queue is taken in one step, so commands run in the order of submission and
      // without the lock. Their places are freed here, before they have run, and publishers can
      // refill the queue meanwhile.
      batch.swap(commands_);
      std::size_t bounded = 0;
      for (auto& c : batch) bounded += c.bounded ? 1 : 0;
      queued_bounded_ -= bounded;
    }
    room_.notify_all();
    for (auto& c : batch) {
      // Tested for each command, because an earlier one in the batch may have ended the
      // connection. The rest are failed and do not touch the socket.
      if (dead_) {
        if (c.fail) c.fail(dead_);
        continue;
      }
      c.run();
    }
  }

  void Dispatch(ChannelImpl* ch, Delivery d) {
    auto it = ch->consumers_.find(d.consumer_tag);
    if (it == ch->consumers_.end()) return;  // cancelled meanwhile: the broker requeues it
    auto& c = it->second;
    // TrySend is skipped while a backlog exists, to keep the order of arrival. Otherwise a refused
    // delivery has to be left intact by TrySend, as it is moved into the backlog next.
    if (!c.backlog.empty() || !c.queue->TrySend(d)) c.backlog.push_back(std::move(d));
  }

  // Moves backlogged deliveries into their queues; true when some remain.
  bool FlushBacklogs() {
    // Every consumer gets its turn even when one is full. A single full queue is still enough to
    // return true, which makes the loop stop reading the socket for the entire connection.
    bool stalled = false;
    for (auto& [id, ch] : channels_) {
      for (auto& [tag, c] : ch->consumers_) {
        while (!c.backlog.empty() && c.queue->TrySend(c.backlog.front())) c.backlog.pop_front();
        stalled = stalled || !c.backlog.empty();
      }
    }
    return stalled;
  }

  // Reads a message's content after basic.deliver or basic.return.
  bool ReadContent(std::uint16_t channel, amqp_message_t* msg) {
    amqp_rpc_reply_t r = amqp_read_message(state_, channel, msg, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return true;
    (void)CheckReply(r, FindOpen(channel));
    return false;
  }

  void HandleFrame(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;  // heartbeats; stray content
    std::uint16_t channel = frame.channel;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        auto* m = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
        Delivery d;
        d.consumer_tag = String(m->consumer_tag);
        d.delivery_tag = m->delivery_tag;
        d.redelivered = m->redelivered != 0;
        d.exchange = String(m->exchange);
        d.routing_key = String(m->routing_key);
        amqp_message_t msg;
        // The content frames follow the method on the wire and have to be taken off even when
        // nobody wants the message. That is why the channel is looked up after this.
        if (!ReadContent(channel, &msg)) return;
        // Properties and body are taken over before amqp_destroy_message frees the memory behind
        // them.
        auto props = internal::DecodeProperties(msg.properties);
        d.body = String(msg.body);
        amqp_destroy_message(&msg);
        ChannelImpl* ch = FindOpen(channel);
        if (ch == nullptr) return;
        if (!props) {
          // Headers we refuse (nested too deep): the message cannot be handed
          // out; the broker gets it back.
          amqp_basic_reject(state_, channel, d.delivery_tag, 0);
          return;
        }
        static_cast<Properties&>(d) = std::move(*props);
        d.acknowledger = ch->handle_.lock();
        Dispatch(ch, std::move(d));
        return;
      }
      case AMQP_BASIC_ACK_METHOD:
        if (ChannelImpl* ch = FindOpen(channel)) {
          auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
          ch->Confirmed(m->delivery_tag, m->multiple != 0, Confirmation::Ack);
        }
        return;
      case AMQP_BASIC_NACK_METHOD:
        if (ChannelImpl* ch = FindOpen(channel)) {
          auto* m = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
          ch->Confirmed(m->delivery_tag, m->multiple != 0, Confirmation::Nack);
        }
        return;
      case AMQP_BASIC_RETURN_METHOD: {
        amqp_message_t msg;
        // A returned message is not passed on, but its content must be read so that the next frame
        // starts where the loop expects it.
        if (ReadContent(channel, &msg)) amqp_destroy_message(&msg);
        return;
      }
      case AMQP_BASIC_CANCEL_METHOD: {
        auto* m = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
        if (ChannelImpl* ch = FindOpen(channel)) {
          auto it = ch->consumers_.find(String(m->consumer_tag));
          if (it != ch->consumers_.end()) {
            // When the broker cancels a consumer, for example because its queue was deleted, the
            // reader sees its channel closed; the AMQP channel and its other consumers go on.
            it->second.queue->Close();
            ch->consumers_.erase(it);
          }
        }
        return;
      }
      case AMQP_CHANNEL_CLOSE_METHOD:
        if (ChannelImpl* ch = FindOpen(channel)) {
          (void)OnChannelClose(ch, *static_cast<amqp_channel_close_t*>(frame.payload.method.decoded));
        }
        return;
      case AMQP_CONNECTION_CLOSE_METHOD:
        OnConnectionClose(*static_cast<amqp_connection_close_t*>(frame.payload.method.decoded));
        return;
      case AMQP_CONNECTION_BLOCKED_METHOD:
      case AMQP_CONNECTION_UNBLOCKED_METHOD: {
        Blocking b;
        b.active = frame.payload.method.id == AMQP_CONNECTION_BLOCKED_METHOD;
        if (b.active) {
          b.reason = String(static_cast<amqp_connection_blocked_t*>(frame.payload.method.decoded)->reason);
        }
        // Subscribers are added from other threads, hence the lock; TrySend keeps the I/O thread
        // from waiting on a slow one while it is held.
        std::lock_guard lock(mu_);
        for (auto& q : blocked_subs_) {
          Blocking copy = b;
          q->TrySend(copy);
        }
        return;
      }
      default:
        return;
    }
  }

  // Handles every frame that can be had without waiting.
  void ReadFrames() {
    while (!dead_) {
      amqp_frame_t frame;
      timeval zero{0, 0};
      int status = amqp_simple_wait_frame_noblock(state_, &frame, &zero);
      // With a zero timeout this means that nothing more is ready, which is the normal way out and
      // no failure.
      if (status == AMQP_STATUS_TIMEOUT) return;
      if (status != AMQP_STATUS_OK) {
        Die(NetworkError(status));
        return;
      }
      last_recv_ = Clock::now();
      HandleFrame(frame);
      // Releasing invalidates the decoded method, so it comes after HandleFrame has copied what it
      // needs. The client refuses it while it still holds unfinished data.
      if (amqp_release_buffers_ok(state_)) amqp_release_buffers(state_);
    }
  }

  void Loop() {
    last_recv_ = last_send_ = Clock::now();
    bool stalled = false;
    while (!dead_) {
      // 1. Wait for the socket, a command or the next heartbeat moment.
      int timeout_ms = -1;
      auto now = Clock::now();
      if (heartbeat_.count() > 0) {
        // With a heartbeat of 10 s, one is sent after 5 s without sending, and the broker counts
        // as lost after 20 s without receiving. The poll sleeps until the nearer of the two
        // moments.
        auto send_at = last_send_ + heartbeat_ / 2;
        auto dead_at = last_recv_ + 2 * heartbeat_;
        auto next = std::min(send_at, dead_at);
        // The cast cuts off fractions, so one millisecond is added: with 0.4 ms left the poll
        // waits 1 ms instead of returning at once again and again. A moment already past gives 0.
        timeout_ms = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
      }
      if (stalled && (timeout_ms < 0 || timeout_ms > kStalledRetryMs)) timeout_ms = kStalledRetryMs;
      // While a command waits for its reply, the C client sets aside other frames that arrive.
      // Those are no longer in the socket, so poll would not report them; with such data at hand
      // the poll does not wait.
      bool buffered = amqp_frames_enqueued(state_) || amqp_data_in_buffer(state_);
      pollfd fds[2] = {{event_fd_, POLLIN, 0}, {fd_, static_cast<short>(stalled ? 0 : POLLIN), 0}};
      int n = ::poll(fds, 2, buffered && !stalled ? 0 : timeout_ms);
      if (n < 0 && errno != EINTR) {
        Die(NetworkError(AMQP_STATUS_SOCKET_ERROR));
        break;
      }
      // Any bytes from the broker prove it alive: the library consumes the
      // broker's heartbeat frames itself and never hands them out.
      if (n > 0 && (fds[1].revents & POLLIN)) last_recv_ = Clock::now();
      // 2. Frames from the broker, before any command: when the broker has
      // gone, its end of stream is already in the socket, and a publication
      // written after it would be reported as sent and then lost.
      stalled = FlushBacklogs();
      if (!dead_ && !stalled && (buffered || (n > 0 && fds[1].revents != 0))) ReadFrames();
      // Reading may have filled a queue again. A backlog found here shortens the next wait to
      // kStalledRetryMs and keeps the socket out of the poll.
      stalled = stalled || FlushBacklogs();
      // 3. Commands from other threads (failed by Finish once dead).
      if (!dead_ && n > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(event_fd_, &count, sizeof count);
        // The flag is cleared before the queue is taken. A command added later then either makes
        // it into this batch or writes a new wake-up; the other order could leave one lying until
        // the next event.
        wake_pending_.store(false, std::memory_order_release);
        RunCommands();
      }
      // 4. Heartbeats: ours when we have been quiet, and the broker's absence.
      if (!dead_ && heartbeat_.count() > 0) {
        now = Clock::now();
        if (now - last_recv_ >= 2 * heartbeat_) {
          Die(NetworkError(AMQP_STATUS_HEARTBEAT_TIMEOUT));
        } else if (now - last_send_ >= heartbeat_ / 2) {
          amqp_frame_t hb{};
          hb.frame_type = AMQP_FRAME_HEARTBEAT;
          hb.channel = 0;
          int status = amqp_send_frame(state_, &hb);
          if (status != AMQP_STATUS_OK) Die(NetworkError(status));
          last_send_ = now;
        }
      }
    }
    Finish();
  }

  // Ends the connection: refuses new commands, fails the queued ones, ends
  // every channel and tells the subscribers.
  void Finish() {
    std::deque<Command> left;
    std::vector<std::shared_ptr<platform::Channel<Error>>> subs;
    std::vector<std::shared_ptr<platform::Channel<Blocking>>> blocked;
    {
      std::lock_guard lock(mu_);
      // From here Submit refuses new commands, and taking the queue under the same lock leaves
      // none behind. The waiters for room are woken below and find finished_ set.
      finished_ = true;
      left.swap(commands_);
      subs.swap(close_subs_);
      blocked.swap(blocked_subs_);
      queued_bounded_ = 0;
    }
    room_.notify_all();
    for (auto& c : left) {
      // Callers waiting in Call get their answer through this, and publications report their
      // confirmation as lost.
      if (c.fail) c.fail(ErrClosed);
    }
    // A close this process asked for is reported without an error.
    Error err = closed_by_us_ ? Error{} : dead_;
    for (auto& [id, ch] : channels_) ch->Finish(err ? err : Error{});
    // Drops the connection's references to its channels and so ends the cycle through conn_.
    channels_.clear();
    amqp_destroy_connection(state_);  // closes the socket
    state_ = nullptr;
    for (auto& q : subs) {
      if (err) {
        Error copy = err;
        q->TrySend(copy);
      }
      q->Close();
    }
    for (auto& q : blocked) q->Close();
  }

  amqp_connection_state_t state_;  // (io)
  const int fd_;
  const int event_fd_;
  const Config config_;
  std::chrono::seconds heartbeat_{0};
  std::string local_addr_;

  // True from a written wake-up until the loop has read it.
  std::atomic<bool> wake_pending_{false};
  std::mutex mu_;
  std::condition_variable_any room_;
  std::deque<Command> commands_;                                         // guarded by mu_
  std::size_t queued_bounded_ = 0;                                       // guarded by mu_
  bool finished_ = false;                                                // guarded by mu_
  std::vector<std::shared_ptr<platform::Channel<Error>>> close_subs_;    // guarded by mu_
  std::vector<std::shared_ptr<platform::Channel<Blocking>>> blocked_subs_;  // guarded by mu_

  // (io)
  Error dead_;
  // Set before the close is sent. Finish then reports no error to the subscribers, although dead_
  // holds ErrClosed or even a failure of the close itself.
  bool closed_by_us_ = false;
  std::map<std::uint16_t, std::shared_ptr<ChannelImpl>> channels_;
  std::uint16_t next_channel_ = 0;
  std::uint64_t next_consumer_ = 0;
  // Moved on by traffic in either direction; the heartbeat moments are computed from these two.
  Clock::time_point last_recv_, last_send_;
};

// ---------------------------------------------------------------------------
// Dial

namespace {

// Tries the resolved addresses in turn and returns the first that connects, as a descriptor the
// caller owns. The deadline covers them all together, so running out of time ends the search,
// while a refused address just leads to the next one. If none connects, the last address's error
// is returned.
Result<int> ConnectSocket(const Context& ctx, const Config& config, Clock::time_point deadline,
                          int cancel_fd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(config.port);
  if (int rc = ::getaddrinfo(config.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(Errorf("amqp: resolve {}: {}", config.host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  Error last = Errorf("amqp: no address for {}", config.host);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    FdGuard fd{::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol)};
    if (fd.fd < 0) {
      last = Errorf("amqp: socket: {}", std::strerror(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // On a non-blocking socket EINPROGRESS is the usual answer; the outcome comes later, when the
    // socket becomes writable.
    if (::connect(fd.fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Errorf("amqp: dial {}:{}: {}", config.host, config.port, std::strerror(errno));
      continue;
    }
    // Wait for the connect, the context's end or the deadline.
    for (;;) {
      // cancel_fd merely wakes the poll and its value is not read; the context itself is asked at
      // the start of each round.
      if (ctx.Done()) return Fail(ctx.Err());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Fail(Errorf("amqp: dial {}:{}: timed out", config.host, config.port));
      pollfd fds[2] = {{fd.fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(left));
      if (n < 0 && errno != EINTR) return Fail(Errorf("amqp: poll: {}", std::strerror(errno)));
      if (n > 0 && fds[0].revents != 0) break;
    }
    // Writable means finished, not successful: a refused connection also ends the poll, and
    // SO_ERROR tells the two apart.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      last = Errorf("amqp: dial {}:{}: {}", config.host, config.port, std::strerror(soerr));
      continue;
    }
    return fd.Release();
  }
  return Fail(last);
}

}  // namespace

Result<std::shared_ptr<Connection>> Connection::Dial(const Context& ctx, const Config& config) {
  if (ctx.Done()) return Fail(ctx.Err());
  // The earlier limit counts for connecting and log-in together: a context with 5 s left gives 5
  // s, one without a deadline 30 s.
  Clock::time_point deadline = Clock::now() + kDefaultDialTimeout;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);

  // Serves twice: it interrupts the connect while dialling, and afterwards wakes the I/O thread of
  // the finished connection.
  FdGuard event_fd{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  if (event_fd.fd < 0) return Fail(Errorf("amqp: eventfd: {}", std::strerror(errno)));
  std::atomic<int> sock{-1};
  // On cancellation: interrupt the connect's poll, and the log-in's reads.
  CancelGuard guard(ctx, [&] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(event_fd.fd, &one, sizeof one);
    int s = sock.load();
    if (s >= 0) ::shutdown(s, SHUT_RDWR);
  });

  auto fd = ConnectSocket(ctx, config, deadline, event_fd.fd);
  if (!fd) return Fail(fd.error());
  // Guards the socket until the C client takes it over; releasing it there prevents a second
  // close.
  FdGuard sock_guard{*fd};
  sock.store(*fd);

  amqp_connection_state_t state = amqp_new_connection();
  if (state == nullptr) return Fail(Error::New("amqp: out of memory"));
  std::unique_ptr<amqp_connection_state_t_, void (*)(amqp_connection_state_t)> state_guard(
      state, [](amqp_connection_state_t s) { amqp_destroy_connection(s); });
  amqp_socket_t* socket = amqp_tcp_socket_new(state);
  if (socket == nullptr) return Fail(Error::New("amqp: cannot create socket object"));
  // From here the socket belongs to the C client (amqp_destroy_connection closes it).
  amqp_tcp_socket_set_sockfd(socket, sock_guard.Release());

  // The log-in gets what the connect has left of the deadline.
  Timeval handshake(deadline - Clock::now());
  amqp_set_handshake_timeout(state, &handshake.tv);
  amqp_set_rpc_timeout(state, &handshake.tv);
  // The C client always sends the locale "en_US" in connection.start-ok.
  amqp_rpc_reply_t r = amqp_login(state, config.vhost.c_str(), config.channel_max,
                                  static_cast<int>(config.frame_max),
                                  static_cast<int>(config.heartbeat.count()),
                                  AMQP_SASL_METHOD_PLAIN, config.user.c_str(),
                                  config.password.c_str());
  // Checked before the reply, because cancelling shuts the socket down and the log-in then fails
  // with a socket error. The caller should see the cancellation as the cause.
  if (ctx.Done()) return Fail(ctx.Err());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    // The texts name the broker and the user, never the password.
    std::string where = fmt::format("amqp: log in to {}:{} vhost \"{}\" as \"{}\"", config.host,
                                    config.port, config.vhost, config.user);
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
      return Fail(Wrap(MakeAmqpError(m->reply_code, String(m->reply_text), true, false), where));
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      return Fail(Wrap(NetworkError(r.library_error), where));
    }
    return Fail(Errorf("{}: failed", where));
  }
  // Replaces what was left of the dial deadline, which has no meaning for the round trips of the
  // running connection.
  Timeval rpc(kRpcTimeout);
  amqp_set_rpc_timeout(state, &rpc.tv);

  int raw_fd = amqp_get_sockfd(state);
  // The state and the eventfd pass to the connection object here. Start must wait until the shared
  // pointer exists, as it calls shared_from_this.
  auto impl = std::make_shared<ConnectionImpl>(state_guard.release(), raw_fd, event_fd.Release(), config);
  impl->Start();
  return std::make_shared<Connection>(std::move(impl));
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  // An unclosed connection is closed in the background; its I/O thread ends
  // once the broker answered (or the RPC timeout passed).
  ConnectionImpl::Command cmd;
  // A raw pointer is enough: the I/O thread holds the connection until its loop has ended. If it
  // has already ended, Submit refuses the command and the result is ignored.
  cmd.run = [impl = impl_.get()] {
    impl->closed_by_us_ = true;
    (void)impl->CheckReply(amqp_connection_close(impl->state_, AMQP_REPLY_SUCCESS), nullptr);
    impl->Die(ErrClosed);
  };
  (void)impl_->Submit(Background(), std::move(cmd));
}

Result<std::shared_ptr<Channel>> Connection::OpenChannel(const Context& ctx) {
  auto impl = impl_;
  return impl_->Call<std::shared_ptr<Channel>>(ctx, [impl]() -> Result<std::shared_ptr<Channel>> {
    auto ch = impl->OpenChannelIo();
    if (!ch) return Fail(ch.error());
    // The handle is created on the I/O thread, before any consumer can exist, so deliveries find
    // their acknowledger from the start.
    auto handle = std::make_shared<Channel>(*ch);
    (*ch)->handle_ = handle;
    return handle;
  });
}

Error Connection::Close(const Context& ctx) {
  auto impl = impl_;
  return impl_->CallVoid(ctx, [impl]() -> Error {
    impl->closed_by_us_ = true;
    // The caller gets the result of the closing handshake, but the connection ends either way
    // through Die. A close after the end is answered with ErrClosed by Submit.
    Error err = impl->CheckReply(amqp_connection_close(impl->state_, AMQP_REPLY_SUCCESS), nullptr);
    impl->Die(ErrClosed);
    return err;
  });
}

bool Connection::IsClosed() const { return impl_->IsClosed(); }
// Set in the constructor and not changed afterwards, so it is read without the lock, as is the
// heartbeat.
std::string Connection::LocalAddr() const { return impl_->local_addr_; }
std::chrono::seconds Connection::Heartbeat() const { return impl_->heartbeat_; }

std::shared_ptr<platform::Channel<Error>> Connection::NotifyClose(
    std::shared_ptr<platform::Channel<Error>> queue) {
  return impl_->Subscribe(impl_->close_subs_, std::move(queue));
}

std::shared_ptr<platform::Channel<Blocking>> Connection::NotifyBlocked(
    std::shared_ptr<platform::Channel<Blocking>> queue) {
  return impl_->Subscribe(impl_->blocked_subs_, std::move(queue));
}

// ---------------------------------------------------------------------------
// Channel

Channel::Channel(std::shared_ptr<ChannelImpl> impl) : impl_(std::move(impl)) {}

Channel::~Channel() = default;

namespace {

// Runs fn on the channel's I/O thread with the channel still open; the
// channel being gone fails with ErrClosed.
template <class T>
Result<T> OnChannel(const std::shared_ptr<ChannelImpl>& ch, const Context& ctx,
                    std::function<Result<T>(ConnectionImpl*, ChannelImpl*)> fn) {
  // Saves a trip to the I/O thread when the channel is already gone. The same test inside the
  // command is the one that counts, since the channel may close while the command is queued.
  if (ch->closed_.load()) return Fail(ErrClosed);
  ConnectionImpl* conn = ch->conn_.get();
  return ch->conn_->Call<T>(ctx, [ch, conn, fn = std::move(fn)]() -> Result<T> {
    if (ch->closed_.load()) return Fail(ErrClosed);
    return fn(conn, ch.get());
  });
}

Error OnChannelVoid(const std::shared_ptr<ChannelImpl>& ch, const Context& ctx,
                    std::function<Error(ConnectionImpl*, ChannelImpl*)> fn) {
  auto r = OnChannel<bool>(ch, ctx, [fn = std::move(fn)](ConnectionImpl* c, ChannelImpl* h) -> Result<bool> {
    if (Error e = fn(c, h)) return Fail(e);
    return true;
  });
  return r ? Error{} : r.error();
}

// A pool for encoding one method's tables; emptied on every way out.
struct Pool {
  // The encoded tables live in this pool, so it has to outlast the sending of the method that
  // points into it.
  Pool() { init_amqp_pool(&pool, 4096); }
  ~Pool() { empty_amqp_pool(&pool); }
  amqp_pool_t pool;
};

// Sends a fire-and-forget method on the channel (publish, ack...).
Error SendOnChannel(const std::shared_ptr<ChannelImpl>& ch, const Context& ctx,
                    std::function<int(amqp_connection_state_t, std::uint16_t)> send) {
  // Success of this call means that the method was queued, not that it was sent. A send that fails
  // later ends the connection, and users learn of it through their subscriptions.
  if (ch->closed_.load()) return ErrClosed;
  ConnectionImpl::Command cmd;
  cmd.bounded = true;
  cmd.run = [ch, send = std::move(send)] {
    // The broker takes back unacknowledged messages when a channel closes, so a late
    // acknowledgement can be dropped without a word.
    if (ch->closed_.load()) return;
    ConnectionImpl* conn = ch->conn_.get();
    int status = send(conn->state_, ch->id_);
    if (status < 0) {
      conn->Die(NetworkError(status));
    } else {
      conn->last_send_ = Clock::now();
    }
  };
  return ch->conn_->Submit(ctx, std::move(cmd));
}

}  // namespace

Error Channel::ExchangeDeclare(const Context& ctx, const ExchangeDeclareArgs& a) {
  // The arguments are copied into the command because the caller can return as soon as its context
  // ends, while the command is still waiting to run.
  return OnChannelVoid(impl_, ctx, [a](ConnectionImpl* c, ChannelImpl* ch) -> Error {
    Pool pool;
    auto args = internal::EncodeTable(a.args, &pool.pool);
    if (!args) return args.error();
    amqp_exchange_declare_t m{};
    m.exchange = internal::Bytes(a.name);
    m.type = internal::Bytes(a.kind);
    m.passive = a.passive;
    m.durable = a.durable;
    m.auto_delete = a.auto_delete;
    m.internal = a.internal;
    m.nowait = a.no_wait;
    m.arguments = *args;
    // Without a reply, success means sent. If the broker refuses the declaration it closes the
    // channel later, and HandleFrame reports that to the close subscribers.
    if (a.no_wait) return c->SendMethod(ch->id_, AMQP_EXCHANGE_DECLARE_METHOD, &m);
    amqp_method_number_t ok = AMQP_EXCHANGE_DECLARE_OK_METHOD;
    return c->CheckReply(amqp_simple_rpc(c->state_, ch->id_, AMQP_EXCHANGE_DECLARE_METHOD, &ok, &m), ch);
  });
}

Result<QueueInfo> Channel::QueueDeclare(const Context& ctx, const QueueDeclareArgs& a) {
  return OnChannel<QueueInfo>(impl_, ctx, [a](ConnectionImpl* c, ChannelImpl* ch) -> Result<QueueInfo> {
    Pool pool;
    auto args = internal::EncodeTable(a.args, &pool.pool);
    if (!args) return Fail(args.error());
    amqp_queue_declare_t m{};
    m.queue = internal::Bytes(a.name);
    m.passive = a.passive;
    m.durable = a.durable;
    m.exclusive = a.exclusive;
    m.auto_delete = a.auto_delete;
    m.nowait = a.no_wait;
    m.arguments = *args;
    if (a.no_wait) {
      if (Error e = c->SendMethod(ch->id_, AMQP_QUEUE_DECLARE_METHOD, &m)) return Fail(e);
      // No reply means no counts, so both are zero here and say nothing about the queue.
      return QueueInfo{a.name, 0, 0};
    }
    amqp_method_number_t ok = AMQP_QUEUE_DECLARE_OK_METHOD;
    amqp_rpc_reply_t r = amqp_simple_rpc(c->state_, ch->id_, AMQP_QUEUE_DECLARE_METHOD, &ok, &m);
    if (Error e = c->CheckReply(r, ch)) return Fail(e);
    // The reply lies in the C client's memory, so its values are copied out before the loop reads
    // on and releases it.
    auto* reply = static_cast<amqp_queue_declare_ok_t*>(r.reply.decoded);
    return QueueInfo{String(reply->queue), reply->message_count, reply->consumer_count};
  });
}

Error Channel::QueueBind(const Context& ctx, const std::string& queue, const std::string& key,
                         const std::string& exchange, bool no_wait, const Table& table) {
  return OnChannelVoid(impl_, ctx, [=](ConnectionImpl* c, ChannelImpl* ch) -> Error {
    Pool pool;
    auto args = internal::EncodeTable(table, &pool.pool);
    if (!args) return args.error();
    amqp_queue_bind_t m{};
    m.queue = internal::Bytes(queue);
    m.exchange = internal::Bytes(exchange);
    m.routing_key = internal::Bytes(key);
    m.nowait = no_wait;
    m.arguments = *args;
    if (no_wait) return c->SendMethod(ch->id_, AMQP_QUEUE_BIND_METHOD, &m);
    amqp_method_number_t ok = AMQP_QUEUE_BIND_OK_METHOD;
    return c->CheckReply(amqp_simple_rpc(c->state_, ch->id_, AMQP_QUEUE_BIND_METHOD, &ok, &m), ch);
  });
}

Error Channel::Qos(const Context& ctx, std::uint16_t prefetch_count, std::uint32_t prefetch_size,
                   bool global) {
  return OnChannelVoid(impl_, ctx, [=](ConnectionImpl* c, ChannelImpl* ch) -> Error {
    amqp_basic_qos(c->state_, ch->id_, prefetch_size, prefetch_count, global);
    // amqp_basic_qos leaves its outcome in the connection state, so it has to be fetched before
    // another call overwrites it.
    return c->CheckReply(amqp_get_rpc_reply(c->state_), ch);
  });
}

Error Channel::Publish(const Context& ctx, const std::string& exchange, const std::string& key,
                       bool mandatory, bool immediate, const Publishing& msg, OnConfirm on_confirm) {
  // Encode here, in the caller's thread: a bad headers table fails the call.
  auto pool = std::make_shared<Pool>();
  auto props = std::make_shared<amqp_basic_properties_t>();
  auto data = std::make_shared<Publishing>(msg);
  if (Error e = internal::EncodeProperties(*data, &pool->pool, props.get())) return e;
  if (impl_->closed_.load()) return ErrClosed;
  // Refused here because in plain mode the broker sends no answers and the callback would never be
  // called. Confirm must therefore have returned before a publication asks for one.
  if (on_confirm && !impl_->confirming_.load()) {
    return Error::New("amqp: a confirmation asked for on a channel not in confirm mode");
  }
  // One callback object, shared by the two ways the command can end, so
  // that whichever runs hands it on or reports the loss exactly once.
  auto confirm = on_confirm ? std::make_shared<OnConfirm>(std::move(on_confirm)) : nullptr;
  auto lose = [confirm] {
    // exchange empties the callback before calling it, so a second call finds nothing to report.
    if (confirm && *confirm) std::exchange(*confirm, nullptr)(Confirmation::Lost);
  };
  ConnectionImpl::Command cmd;
  cmd.bounded = true;
  // The lambda keeps pool alive: props' headers point into it.
  cmd.run = [ch = impl_, pool, props, data, exchange, key, mandatory, immediate, confirm, lose] {
    if (ch->closed_.load()) return lose();
    ConnectionImpl* conn = ch->conn_.get();
    int status = amqp_basic_publish(conn->state_, ch->id_, internal::Bytes(exchange), internal::Bytes(key),
                                    mandatory, immediate, props.get(), internal::Bytes(data->body));
    if (status < 0) {
      // The callback is not yet in unconfirmed_, so Finish would not find it; the loss has to be
      // reported here.
      conn->Die(NetworkError(status));
      return lose();
    }
    conn->last_send_ = Clock::now();
    if (!ch->confirming_.load()) return;
    // Counted even without a callback, because the broker numbers every publication. If the first
    // has none and the second has one, the second is stored as 2, and the broker's answer for 2
    // finds it.
    ++ch->published_;
    if (confirm && *confirm) ch->unconfirmed_.emplace(ch->published_, std::exchange(*confirm, nullptr));
  };
  cmd.fail = [lose](Error) { lose(); };
  // An error from here means that nothing was queued and the callback will not be called: the
  // caller learns of the failure from the return value alone.
  return impl_->conn_->Submit(ctx, std::move(cmd));
}

Error Channel::Confirm(const Context& ctx) {
  return OnChannelVoid(impl_, ctx, [](ConnectionImpl* c, ChannelImpl* ch) -> Error {
    // A repeated call succeeds without asking the broker, and the numbering goes on.
    if (ch->confirming_.load()) return {};
    amqp_confirm_select_t m{};
    amqp_method_number_t ok = AMQP_CONFIRM_SELECT_OK_METHOD;
    if (Error e = c->CheckReply(amqp_simple_rpc(c->state_, ch->id_, AMQP_CONFIRM_SELECT_METHOD, &ok, &m), ch)) {
      return e;
    }
    ch->confirming_.store(true);
    return {};
  });
}

Result<std::shared_ptr<platform::Channel<Delivery>>> Channel::Consume(const Context& ctx,
                                                                     const ConsumeArgs& a) {
  using Queue = std::shared_ptr<platform::Channel<Delivery>>;
  return OnChannel<Queue>(impl_, ctx, [a](ConnectionImpl* c, ChannelImpl* ch) -> Result<Queue> {
    Pool pool;
    auto args = internal::EncodeTable(a.args, &pool.pool);
    if (!args) return Fail(args.error());
    std::string tag = a.consumer_tag;
    // A broker-made tag would come back in the reply, which no_wait gives up, so a tag is made
    // here. The channel id and the connection-wide counter keep such tags apart, as in "ctag-1.1"
    // and "ctag-2.2".
    if (tag.empty() && a.no_wait) tag = fmt::format("ctag-{}.{}", ch->id_, ++c->next_consumer_);
    amqp_basic_consume_t m{};
    m.queue = internal::Bytes(a.queue);
    m.consumer_tag = internal::Bytes(tag);
    m.no_local = a.no_local;
    m.no_ack = a.auto_ack;
    m.exclusive = a.exclusive;
    m.nowait = a.no_wait;
    m.arguments = *args;
    if (a.no_wait) {
      if (Error e = c->SendMethod(ch->id_, AMQP_BASIC_CONSUME_METHOD, &m)) return Fail(e);
    } else {
      amqp_method_number_t ok = AMQP_BASIC_CONSUME_OK_METHOD;
      amqp_rpc_reply_t r = amqp_simple_rpc(c->state_, ch->id_, AMQP_BASIC_CONSUME_METHOD, &ok, &m);
      if (Error e = c->CheckReply(r, ch)) return Fail(e);
      tag = String(static_cast<amqp_basic_consume_ok_t*>(r.reply.decoded)->consumer_tag);
    }
    // A configured size of 0 becomes 1, so that one delivery can always be handed over.
    auto queue = std::make_shared<platform::Channel<Delivery>>(
        std::max<std::size_t>(1, c->config_.delivery_buffer));
    // Deliveries may follow the broker's consent at once, but this same thread dispatches them, so
    // the consumer is registered before the first is looked at.
    ch->consumers_[tag].queue = queue;
    return queue;
  });
}

Error Channel::Cancel(const Context& ctx, const std::string& consumer_tag, bool no_wait) {
  return OnChannelVoid(impl_, ctx, [=](ConnectionImpl* c, ChannelImpl* ch) -> Error {
    amqp_basic_cancel_t m{};
    m.consumer_tag = internal::Bytes(consumer_tag);
    m.nowait = no_wait;
    Error err;
    if (no_wait) {
      err = c->SendMethod(ch->id_, AMQP_BASIC_CANCEL_METHOD, &m);
    } else {
      amqp_method_number_t ok = AMQP_BASIC_CANCEL_OK_METHOD;
      err = c->CheckReply(amqp_simple_rpc(c->state_, ch->id_, AMQP_BASIC_CANCEL_METHOD, &ok, &m), ch);
    }
    // Removed even if the cancel failed, so the reader is not left waiting. If the reply closed
    // the channel, Finish has already emptied the map and nothing is found.
    auto it = ch->consumers_.find(consumer_tag);
    if (it != ch->consumers_.end()) {
      it->second.queue->Close();
      ch->consumers_.erase(it);
    }
    return err;
  });
}

Error Channel::Ack(std::uint64_t tag, bool multiple) {
  // Background cannot be cancelled, so with a full command queue this call waits until there is
  // room or the connection ends. It must not be made from a callback on the I/O thread, which is
  // what makes the room.
  return SendOnChannel(impl_, Background(), [=](amqp_connection_state_t s, std::uint16_t id) {
    return amqp_basic_ack(s, id, tag, multiple);
  });
}

Error Channel::Nack(std::uint64_t tag, bool multiple, bool requeue) {
  return SendOnChannel(impl_, Background(), [=](amqp_connection_state_t s, std::uint16_t id) {
    return amqp_basic_nack(s, id, tag, multiple, requeue);
  });
}

Error Channel::Reject(std::uint64_t tag, bool requeue) {
  return SendOnChannel(impl_, Background(), [=](amqp_connection_state_t s, std::uint16_t id) {
    return amqp_basic_reject(s, id, tag, requeue);
  });
}

Error Channel::Close(const Context& ctx) {
  return OnChannelVoid(impl_, ctx, [](ConnectionImpl* c, ChannelImpl* ch) -> Error {
    amqp_rpc_reply_t r = amqp_channel_close(c->state_, ch->id_, AMQP_REPLY_SUCCESS);
    Error err = c->CheckReply(r, ch);
    // If the broker closed the channel in the meantime, CheckReply has already finished and erased
    // it with its error. Otherwise it is finished here without one, even when the reply was a
    // failure.
    if (!ch->closed_.load()) {
      ch->Finish({});
      c->channels_.erase(ch->id_);
    }
    return err;
  });
}

bool Channel::IsClosed() const { return impl_->closed_.load(); }
std::uint16_t Channel::Id() const { return impl_->id_; }

std::shared_ptr<platform::Channel<Error>> Channel::NotifyClose(
    std::shared_ptr<platform::Channel<Error>> queue) {
  // The flag is tested under the mutex that Finish takes after setting it, so a queue added here
  // is closed by Finish and one that comes too late is closed at once.
  std::lock_guard lock(impl_->mu_);
  if (impl_->closed_.load()) {
    queue->Close();
  } else {
    impl_->close_subs_.push_back(queue);
  }
  return queue;
}

}  // namespace platform::amqp
