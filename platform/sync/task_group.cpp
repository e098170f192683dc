#include "platform/sync/task_group.h"

#include <algorithm>
#include <exception>
#include <mutex>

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

TaskGroup::TaskGroup(const Context& parent, ThreadStarter start_thread, Clock::duration idle_time)
    : start_thread_(std::move(start_thread)), idle_time_(idle_time) {
  auto [ctx, cancel] = WithCancelCause(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  cancel_({});
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (Worker* w : idle_) w->wake.notify_all();
  }
  // Tasks may start further tasks while we join, so repeat until none is left.
  while (true) {
    Workers workers;
    {
      std::unique_lock lock(mu_);
      if (workers_.empty()) break;
      workers.splice(workers.begin(), workers_);
      finished_.clear();
    }
    for (auto& w : workers) w.thread.join();
  }
}

void TaskGroup::JoinFinishedLocked() {
  for (Worker* w : finished_) {
    // A worker the destructor has taken over is its to join.
    const auto it = std::find_if(workers_.begin(), workers_.end(), [w](const Worker& x) { return &x == w; });
    if (it == workers_.end()) continue;
    // The thread has released mu_ for the last time; it is only leaving.
    it->thread.join();
    workers_.erase(it);
  }
  finished_.clear();
}

void TaskGroup::RunTask(std::function<Error(const Context&)>& fn) {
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
  cv_.notify_all();
}

void TaskGroup::Serve(Worker* w) {
  std::unique_lock lock(mu_);
  while (true) {
    std::function<void()> task = std::move(w->task);
    w->task = nullptr;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    if (closing_ || idle_.size() >= kMaxIdleThreads) break;
    idle_.push_back(w);
    // Go takes the worker off the idle list when it hands a task over.
    const bool handed = w->wake.wait_for(lock, idle_time_, [&] { return w->task != nullptr || closing_; });
    if (!handed || w->task == nullptr) {
      std::erase(idle_, w);
      break;
    }
  }
  finished_.push_back(w);
}

Error TaskGroup::Go(std::function<Error(const Context&)> fn) {
  std::function<void()> task = [this, fn = std::move(fn)]() mutable { RunTask(fn); };
  std::lock_guard lock(mu_);
  JoinFinishedLocked();
  if (!closing_ && !idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    ++running_;
    w->wake.notify_one();
    return {};
  }
  // The task is counted only once its thread exists; the new thread cannot
  // uncount it before then, since it needs mu_ to do so.
  Worker& w = workers_.emplace_back();
  w.task = std::move(task);
  try {
    std::function<void()> body = [this, worker = &w] { Serve(worker); };
    w.thread = start_thread_ ? start_thread_(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    workers_.pop_back();
    return Error::New(std::string("sync TaskGroup Go failed: ") + e.what());
  } catch (const std::bad_alloc&) {
    workers_.pop_back();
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
