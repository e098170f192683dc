#pragma once

// WorkerPool: threads that run jobs, reused from one job to the next. A job
// goes to the worker that became idle last (its stack and caches are the
// warmest); when none is idle a new thread starts, up to a cap. At the cap,
// or when the system refuses a thread, TrySubmit says no and the caller
// answers for the job itself. Idle workers end after a while, so a burst does
// not leave its threads behind. Safe for concurrent use.
//
// Workers are detached and keep the pool's state alive themselves: a job that
// overruns the owner's shutdown (a handler ignoring its context) finishes on
// its own without anyone waiting for it past WaitStopped's limit.

#include <chrono>
#include <cstddef>
#include <memory>

namespace platform::http::internal {

class WorkerPool {
 public:
  // A unit of work; Run is called on a worker thread.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void Run() = 0;
  };

  WorkerPool(std::size_t max_workers, std::chrono::milliseconds idle_timeout);
  // Stops the pool; running jobs finish on their own.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands job to an idle worker or to a new one. False when the pool is at
  // its cap with every worker busy, when a thread could not be started, or
  // after Stop; the job is then not run.
  bool TrySubmit(std::shared_ptr<Job> job);
  // Refuses further jobs and lets idle workers end.
  void Stop();
  // Waits until every worker has ended or `limit` passed; true when they did.
  bool WaitStopped(std::chrono::milliseconds limit);

  // Workers alive now (busy or idle).
  std::size_t size() const;

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace platform::http::internal
