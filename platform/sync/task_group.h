#pragma once

// TaskGroup runs tasks on threads of their own under one context. The first
// task that returns an error cancels the group's context with that error as
// the cause; later errors are dropped. No exception leaves a task: one that
// escapes is caught and becomes the task's error (see CatchPanic).
//
// Lifetime: the destructor cancels the group's context and then waits until
// every task has returned, so a task may safely use anything that outlives
// the group. In turn every task must return once the group's context ends.
// Finished threads are joined as new tasks start, so a long-lived group
// holds no more threads than it has running tasks.
//
// Safe for concurrent use; a task may start further tasks in its own group.

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"

namespace platform {

// Payload of the error that CatchPanic makes of an exception; found with As<Panic>.
struct Panic {
  std::string what;  // the exception's what(), or "unknown exception"
};

// Runs fn and returns its error. An exception that escapes fn is caught and
// returned as the error "panic: <what>" carrying a Panic payload.
[[nodiscard]] Error CatchPanic(const std::function<Error()>& fn) noexcept;

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  // Cancels context() and waits for every task to return.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: cancelled with the parent, by the first failure, or
  // by the destructor.
  const Context& context() const { return ctx_; }

  // Starts fn(context()) on a new thread.
  void Go(std::function<Error(const Context&)> fn);

  // Waits until every task has returned; the first error, empty when none failed.
  [[nodiscard]] Error Wait();
  // Waits until every task has returned or the timeout passed; true when all
  // returned. Returns the first error so far in *first_error when given.
  bool WaitFor(Clock::duration timeout, Error* first_error = nullptr);

 private:
  // Joins the threads whose tasks have finished. Requires mu_.
  void JoinFinishedLocked();

  Context ctx_;
  CancelCauseFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;                        // guarded by mu_
  Error first_;                            // guarded by mu_
  std::list<std::thread> threads_;         // guarded by mu_
  std::vector<std::thread::id> finished_;  // guarded by mu_: ids in threads_ done running
};

}  // namespace platform
