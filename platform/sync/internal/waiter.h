#pragma once

// Waiter: the wake-up a Select parks on while it watches several channels.
// A channel that gets a value or is closed wakes every waiter registered
// with it. Safe for concurrent use.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/context/context.h"
#include "platform/sync/blocking.h"
#include "platform/sync/internal/spin.h"

namespace platform::sync_internal {

class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Marks the waiter woken and wakes a Wait in progress. Channels call it
  // while holding their own lock; it takes only the waiter's lock.
  void Wake() {
    bool sleeping;
    {
      std::lock_guard lock(mu_);
      woken_.store(true, std::memory_order_release);
      sleeping = sleeping_;
    }
    // A waiter that is not asleep sees woken_ before it would sleep.
    if (sleeping) cv_.notify_one();
  }

  // Forgets earlier wake-ups; call before looking at the channels, so a
  // value that arrives after the look still ends the next Wait.
  void Reset() {
    std::lock_guard lock(mu_);
    woken_.store(false, std::memory_order_relaxed);
  }

  // Blocks until Wake, until token stops or until deadline (when given).
  void Wait(std::stop_token token, std::optional<Clock::time_point> deadline) {
    if (SpinUntil([&] { return woken_.load(std::memory_order_acquire) || token.stop_requested(); })) {
      return;
    }
    AboutToBlock();
    std::unique_lock lock(mu_);
    sleeping_ = true;
    if (deadline) {
      cv_.wait_until(lock, token, *deadline, [&] { return woken_.load(); });
    } else {
      cv_.wait(lock, token, [&] { return woken_.load(); });
    }
    sleeping_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool sleeping_ = false;  // in Wait's blocking wait; guarded by mu_
  std::atomic<bool> woken_{false};  // written under mu_; read by spinning waiters without it
};

}  // namespace platform::sync_internal
