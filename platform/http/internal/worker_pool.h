#pragma once

// WorkerPool: the threads that wait for socket readiness and serve what
// becomes ready themselves (leader/followers over one epoll set).
//
// `target` threads (about one per usable CPU) poll the epoll set. The thread
// that takes an event handles it on the spot: a request on a connection that
// is already readable runs on a thread that is already awake, with no hand-off.
// While it serves, the other pollers go on waiting for events.
//
// A handler that blocks (it waits on a channel, another server, a slow client)
// must not hold up the requests behind it. Such a thread leaves the pollers and
// another takes its place: at once when it says it is about to block (the
// blocking hook of platform/sync, installed on every pool thread), or when a
// supervisor sees it serve one request for longer than `patience`. The thread
// that took its place is an idle one woken up, or a new one, up to
// `max_workers` threads in all. A thread that finishes its blocked request goes
// back to polling if pollers are missing, else waits idle and ends after
// `idle_timeout`.
//
// With every one of max_workers threads held by a request, no thread polls:
// the supervisor stands in and hands each event to `dispatch` with serve set to
// false, so that the caller answers it without running a request (503).
//
// The supervisor also calls `housekeep` now and then (deadlines, lingering
// connections): every `housekeep_interval`, and every 10 ms while requests run
// or `Busy` asks for it.
//
// Tokens of epoll events: 0 is the pool's own stop event; the caller uses the
// others. Safe for concurrent use. Threads are detached and keep the pool's
// state alive themselves: a request that overruns the owner's shutdown
// finishes on its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform::http::internal {

class WorkerPool {
 public:
  // Handles one event of the epoll set; serve is false when the supervisor
  // stands in at the cap.
  using Dispatch = std::function<void(std::uint64_t token, std::uint32_t events, bool serve)>;
  // Runs periodic checks; on the supervisor. Returns true while it needs the
  // short tick (a paused accept, say).
  using Housekeep = std::function<bool(std::chrono::steady_clock::time_point now)>;

  struct Options {
    std::size_t max_workers = 512;
    std::size_t target = 0;  // 0: the number of CPUs the process may use
    std::chrono::microseconds patience{10000};
    std::chrono::milliseconds idle_timeout{60000};
    std::chrono::milliseconds housekeep_interval{250};
  };

  WorkerPool(Options options, Dispatch dispatch, Housekeep housekeep);
  // Stops the pool; running requests finish on their own.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The epoll set the pollers wait on; valid for the pool's life, or -1 when
  // it could not be made (Start then fails).
  int epoll_fd() const;
  // Starts the pollers and the supervisor. False when the epoll set or the
  // stop event could not be made.
  bool Start();
  // Ends polling: every thread ends once its current event is handled.
  void Stop();
  // Waits until every thread has ended or `limit` passed; true when they did.
  bool WaitStopped(std::chrono::milliseconds limit);

  // Threads alive now (polling, serving or idle).
  std::size_t size() const;

  // Called on a pool thread around the serving of one request: what the
  // supervisor's patience is measured from.
  static void BeginRequest();
  static void EndRequest();
  // The blocking hook of pool threads: the calling thread, serving a request,
  // hands its place among the pollers to another thread.
  static void AboutToBlock();

  struct State;

 private:
  const std::shared_ptr<State> state_;
};

}  // namespace platform::http::internal
