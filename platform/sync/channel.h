#pragma once

// Channel<T>: a FIFO queue between tasks. Capacity 0 makes a rendezvous
// channel: Send returns only once a receiver has taken the value. Every
// blocking call also returns when its context is done. To wait on several
// channels at once, use Select (select.h). Safe for concurrent use.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/sync/blocking.h"
#include "platform/sync/internal/fifo.h"
#include "platform/sync/internal/waiter.h"

namespace platform {

// Send on a closed channel.
extern const Error ErrChannelClosed;

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues value. Blocks while the buffer is full (or, for a rendezvous
  // channel, until a receiver takes it). Fails with ctx.Err() when the context
  // ends first (the value is then not delivered) and ErrChannelClosed after Close.
  Error Send(const Context& ctx, T value) {
    std::stop_token token = ctx.StopToken();
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      // Only a full buffer waits: a wait that need not block still costs a
      // registration with the context.
      if (!closed_ && queue_.size() >= capacity_) {
        AboutToBlock();
        if (!WaitLocked(lock, token, [&] { return closed_ || queue_.size() < capacity_; })) {
          return ctx.Err();
        }
      }
      if (closed_) return ErrChannelClosed;
      queue_.push_back(Item{std::move(value), nullptr});
      NotifyLocked();
      return {};
    }
    if (closed_) return ErrChannelClosed;
    if (token.stop_requested()) return ctx.Err();
    auto taken = std::make_shared<std::atomic<bool>>(false);
    queue_.push_back(Item{std::move(value), taken});
    NotifyLocked();
    // The receiver is often running and takes the value within microseconds.
    lock.unlock();
    if (sync_internal::SpinUntil([&] { return taken->load(std::memory_order_acquire); })) return {};
    AboutToBlock();
    lock.lock();
    if (!WaitLocked(lock, token, [&] { return taken->load() || closed_; })) {
      if (*taken) return {};
      Withdraw(taken);
      return ctx.Err();
    }
    if (*taken) return {};
    Withdraw(taken);  // closed while waiting: never delivered
    return ErrChannelClosed;
  }

  // Takes the next value. Returns nullopt when the channel is closed and
  // drained; fails with ctx.Err() when the context ends first.
  Result<std::optional<T>> Receive(const Context& ctx) {
    std::stop_token token = ctx.StopToken();
    std::unique_lock lock(mu_);
    if (queue_.empty() && !closed_) {
      lock.unlock();
      AboutToBlock();
      lock.lock();
    }
    bool ok = WaitLocked(lock, token, [&] { return !queue_.empty() || closed_; });
    if (!ok && queue_.empty()) return Fail(ctx.Err());
    if (queue_.empty()) return std::optional<T>();
    return std::optional<T>(PopLocked());
  }

  // Queues value if a buffered channel has room, without blocking. False,
  // with value left as it was, when the buffer is full, the channel is
  // closed or it has no buffer.
  bool TrySend(T& value) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(Item{std::move(value), nullptr});
    NotifyLocked();
    return true;
  }

  // Takes a value if one is ready, without blocking.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Takes, without blocking, up to max values that are ready (buffered, or
  // offered by waiting senders of a rendezvous channel) and appends them to
  // out in order. Blocked senders are woken once for all of them, so a
  // receiver that drains a full buffer costs its sender one wake-up, not one
  // per value. Returns how many values were taken.
  std::size_t TryReceiveSome(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (; n < max && !queue_.empty(); ++n) {
      Item& item = queue_.front();
      if (item.taken) item.taken->store(true, std::memory_order_release);
      out.push_back(std::move(item.value));
      queue_.pop_front();
    }
    if (n > 0) WakeBlockedLocked();
    return n;
  }

  // How many values wait to be received (for a rendezvous channel: how many
  // senders wait); a snapshot that may change at once.
  std::size_t Len() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // No more values will be sent; receivers drain what is buffered, then get
  // nullopt. Senders blocked on a rendezvous fail with ErrChannelClosed.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    NotifyLocked();
  }

  // Select's hooks; see select.h.
  // Takes a value into slot, or notes the channel closed and drained (slot
  // left empty). False when neither: a receive would block.
  bool PollReceive(std::optional<T>& slot) {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      slot.emplace(PopLocked());
      return true;
    }
    if (closed_) {
      slot.reset();
      return true;
    }
    return false;
  }
  // w is woken whenever a value arrives or the channel closes, until removed.
  void AddWaiter(sync_internal::Waiter* w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(sync_internal::Waiter* w) {
    std::lock_guard lock(mu_);
    std::erase(waiters_, w);
  }

 private:
  struct Item {
    T value;
    std::shared_ptr<std::atomic<bool>> taken;  // rendezvous only: set when a receiver took it
  };

  // cv_.wait with mu_ held in lock, counted in blocked_, so that a change
  // of the queue notifies only when someone waits.
  template <class Pred>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, std::stop_token token, Pred pred) {
    ++blocked_;
    const bool ok = cv_.wait(lock, token, pred);
    --blocked_;
    return ok;
  }

  // Wakes the senders and receivers blocked in WaitLocked, if any.
  void WakeBlockedLocked() {
    if (blocked_ > 0) cv_.notify_all();
  }

  T PopLocked() {
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (item.taken) item.taken->store(true, std::memory_order_release);
    WakeBlockedLocked();
    return std::move(item.value);
  }

  // Wakes blocked senders and receivers and the selects watching this channel.
  void NotifyLocked() {
    WakeBlockedLocked();
    for (sync_internal::Waiter* w : waiters_) w->Wake();
  }

  void Withdraw(const std::shared_ptr<std::atomic<bool>>& taken) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->taken == taken) {
        queue_.erase(it);
        break;
      }
    }
    WakeBlockedLocked();
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  sync_internal::Fifo<Item> queue_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
  std::size_t blocked_ = 0;  // threads in WaitLocked; guarded by mu_
  std::vector<sync_internal::Waiter*> waiters_;  // guarded by mu_
};

}  // namespace platform
