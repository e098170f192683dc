#pragma once

// WorkerPool: threads that run jobs, reused from one job to the next.
//
// A few workers (about one per usable CPU, `target`) run at a time while jobs
// keep finishing; further jobs wait in a queue that finishing workers drain
// without going to sleep, so a busy server hands work from request to request
// with no thread switch. When no job has finished for a good while (the
// running ones wait on a stream, say), a new job starts at once on another
// worker.
// Jobs may block (a handler waiting on another server), so a monitor watches
// the queue: when jobs wait and no running job has finished for `patience`,
// it starts or wakes one more worker, up to `max_workers`. Once every one of
// max_workers is busy, TrySubmit refuses, and a job that then waits past
// `max_wait` is refused too: the caller answers for it. Idle workers end
// after `idle_timeout`. Safe for concurrent use.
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
  // A unit of work.
  class Job {
   public:
    virtual ~Job() = default;
    // Does the work; on a worker thread.
    virtual void Run() = 0;
    // Gives up on the work: no worker became free in time. On the monitor.
    virtual void Reject() = 0;
  };

  struct Options {
    std::size_t max_workers = 512;
    std::size_t target = 0;  // 0: the number of CPUs the process may use
    std::chrono::microseconds patience{1000};
    std::chrono::milliseconds max_wait{2000};
    std::chrono::milliseconds idle_timeout{60000};
  };

  explicit WorkerPool(Options options);
  // Stops the pool; running jobs finish on their own.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on a worker, now or after the jobs queued before it. False when
  // every worker is busy at the cap, or after Stop; the job is not run then.
  bool TrySubmit(std::shared_ptr<Job> job);
  // Refuses further jobs (and the queued ones) and lets idle workers end.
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
