#pragma once

// TaskGroup runs tasks on threads of their own under one context. The first
// task that returns an error cancels the group's context with that error as
// the cause; later errors are dropped. No exception leaves a task: one that
// escapes is caught and becomes the task's error (see CatchPanic).
//
// Lifetime: the destructor cancels the group's context and then waits until
// every task has returned, so a task may safely use anything that outlives
// the group. In turn every task must return once the group's context ends.
//
// Threads are reused: a thread whose task has returned waits up to the
// group's idle time for the next one, so a group that starts a task per
// request does not create a thread per request. At most kMaxIdleThreads
// wait at a time; the others, and those whose idle time passes, end, and
// are joined as new tasks start or by the destructor. So a long-lived group
// holds no more threads than its running tasks plus kMaxIdleThreads, and
// none beyond its running tasks once it has been idle for its idle time.
//
// A group that lives as long as a component (rather than one operation)
// must be given tasks that report their failures elsewhere and return no
// error: a returned error cancels every task of the group.
//
// Safe for concurrent use; a task may start further tasks in its own group.

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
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
  // Starts body on a new thread and returns that thread; throws
  // std::system_error when no thread can be created. The seam lets tests
  // make thread creation fail.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  static constexpr std::size_t kMaxIdleThreads = 4;

  // start_thread empty: std::thread. idle_time: how long a thread waits for
  // a further task before it ends.
  explicit TaskGroup(const Context& parent, ThreadStarter start_thread = {},
                     Clock::duration idle_time = std::chrono::seconds(10));
  // Cancels context() and waits for every task to return.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: cancelled with the parent, by the first failure, or
  // by the destructor.
  const Context& context() const { return ctx_; }

  // Starts fn(context()) on a new thread. Fails with "sync TaskGroup Go
  // failed: <reason>" when no thread can be started (the system is out of
  // threads or memory); fn is not run then, the group is left as it was and
  // no wait counts the task.
  [[nodiscard]] Error Go(std::function<Error(const Context&)> fn);

  // Cancels context(); running tasks are expected to return soon after.
  // Tasks started later see their context done from the start.
  void Cancel();

  // Waits until every task has returned; the first error, empty when none failed.
  [[nodiscard]] Error Wait();
  // Like Wait, but gives up when ctx ends first: then returns ctx's error
  // wrapped as "sync TaskGroup Wait failed", and tasks are still running.
  [[nodiscard]] Error Wait(const Context& ctx);
  // Waits until every task has returned or the timeout passed; true when all
  // returned. Returns the first error so far in *first_error when given.
  bool WaitFor(Clock::duration timeout, Error* first_error = nullptr);

 private:
  // One thread of the group and the task handed to it while it waits idle.
  struct Worker {
    std::thread thread;
    std::function<void()> task;       // guarded by mu_
    std::condition_variable_any wake;  // a task was handed over, or the group closes
  };
  using Workers = std::list<Worker>;

  // Runs tasks on worker's thread: the first one, then those handed to it
  // while it waits idle. Ends when no task comes within idle_time_, when
  // kMaxIdleThreads others already wait, or when the group closes.
  void Serve(Worker* worker);
  // Runs one task: its error is the group's first unless one came before,
  // and the task is no longer counted as running.
  void RunTask(std::function<Error(const Context&)>& fn);
  // Joins the threads that have ended. Requires mu_.
  void JoinFinishedLocked();

  Context ctx_;
  CancelCauseFunc cancel_;
  const ThreadStarter start_thread_;
  const Clock::duration idle_time_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int running_ = 0;                   // guarded by mu_
  Error first_;                       // guarded by mu_
  bool closing_ = false;              // guarded by mu_: the destructor runs
  Workers workers_;                   // guarded by mu_
  std::vector<Worker*> idle_;         // guarded by mu_: workers waiting for a task
  std::vector<Worker*> finished_;     // guarded by mu_: workers whose thread has ended or is ending
};

}  // namespace platform
