#pragma once

// TaskGroup runs tasks on threads of their own under one context. The first
// task that returns an error cancels the group's context with that error as
// the cause; later errors are dropped. Safe for concurrent use.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"

namespace platform {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  // Waits for running tasks at most `kDestructorWait`, then leaves the rest
  // detached (they hold only what they captured).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: cancelled with the parent or by the first failure.
  const Context& context() const { return ctx_; }

  // Starts fn(context()) on a new thread.
  void Go(std::function<Error(const Context&)> fn);

  // Waits until every task has returned or the timeout passed; true when all
  // returned. Returns the first error in *first_error when given.
  bool WaitFor(Clock::duration timeout, Error* first_error = nullptr);

 private:
  static constexpr auto kDestructorWait = std::chrono::seconds(5);

  Context ctx_;
  CancelCauseFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // guarded by mu_
  Error first_;      // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace platform
