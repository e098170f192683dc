#include "platform/sync/task_group.h"

#include <exception>

namespace platform {

Error CatchPanic(const std::function<Error()>& fn) noexcept {
  std::string what;
  try {
    return fn();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // Building the error may itself fail for want of memory; there is nothing
  // left to do then but stop.
  return Error::WithPayload("panic: " + what, Panic{what});
}

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  cancel_({});
  // Tasks may start further tasks while we join, so repeat until none is left.
  while (true) {
    std::list<std::thread> threads;
    {
      std::unique_lock lock(mu_);
      if (threads_.empty()) break;
      threads.swap(threads_);
      finished_.clear();
    }
    for (auto& t : threads) t.join();
  }
}

void TaskGroup::JoinFinishedLocked() {
  for (std::thread::id id : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        // The task has released mu_ for the last time; it is only leaving.
        it->join();
        threads_.erase(it);
        break;
      }
    }
  }
  finished_.clear();
}

void TaskGroup::Go(std::function<Error(const Context&)> fn) {
  std::lock_guard lock(mu_);
  JoinFinishedLocked();
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)]() mutable {
    Error err = CatchPanic([&] { return fn(ctx_); });
    fn = nullptr;  // release the captures before the group may go away
    if (err) {
      {
        std::lock_guard lock(mu_);
        if (!first_) first_ = err;
      }
      cancel_(err);
    }
    std::lock_guard lock(mu_);
    --running_;
    finished_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  });
}

Error TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
  return first_;
}

bool TaskGroup::WaitFor(Clock::duration timeout, Error* first_error) {
  std::unique_lock lock(mu_);
  bool done = cv_.wait_for(lock, timeout, [&] { return running_ == 0; });
  if (first_error) *first_error = first_;
  return done;
}

}  // namespace platform
