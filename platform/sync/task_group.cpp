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

TaskGroup::TaskGroup(const Context& parent, ThreadStarter start_thread)
    : start_thread_(std::move(start_thread)) {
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

Error TaskGroup::Go(std::function<Error(const Context&)> fn) {
  std::function<void()> body = [this, fn = std::move(fn)]() mutable {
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
  };
  std::lock_guard lock(mu_);
  JoinFinishedLocked();
  // The task is counted only once its thread exists; the new thread cannot
  // uncount it before then, since it needs mu_ to do so.
  try {
    threads_.push_back(start_thread_ ? start_thread_(std::move(body)) : std::thread(std::move(body)));
  } catch (const std::system_error& e) {
    return Error::New(std::string("sync TaskGroup Go failed: ") + e.what());
  } catch (const std::bad_alloc&) {
    return Error::New("sync TaskGroup Go failed: out of memory");
  }
  ++running_;
  return {};
}

void TaskGroup::Cancel() { cancel_({}); }

Error TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
  return first_;
}

Error TaskGroup::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, ctx.StopToken(), [&] { return running_ == 0; })) {
    return Wrap(ctx.Err(), "sync TaskGroup Wait failed");
  }
  return first_;
}

bool TaskGroup::WaitFor(Clock::duration timeout, Error* first_error) {
  std::unique_lock lock(mu_);
  bool done = cv_.wait_for(lock, timeout, [&] { return running_ == 0; });
  if (first_error) *first_error = first_;
  return done;
}

}  // namespace platform
