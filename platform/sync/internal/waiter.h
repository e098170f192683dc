#pragma once

// Waiter: the wake-up a Select parks on while it watches several channels.
// A channel that gets a value or is closed wakes every waiter registered
// with it. Safe for concurrent use.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/context/context.h"

namespace platform::sync_internal {

class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Marks the waiter woken and wakes a Wait in progress. Channels call it
  // while holding their own lock; it takes only the waiter's lock.
  void Wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }

  // Forgets earlier wake-ups; call before looking at the channels, so a
  // value that arrives after the look still ends the next Wait.
  void Reset() {
    std::lock_guard lock(mu_);
    woken_ = false;
  }

  // Blocks until Wake, until token stops or until deadline (when given).
  void Wait(std::stop_token token, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    if (deadline) {
      cv_.wait_until(lock, token, *deadline, [&] { return woken_; });
    } else {
      cv_.wait(lock, token, [&] { return woken_; });
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool woken_ = false;  // guarded by mu_
};

}  // namespace platform::sync_internal
