#include "platform/http/internal/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::http::internal {

namespace {

using Clock = std::chrono::steady_clock;

// How long the monitor keeps watching after the queue drained before it
// sleeps until a job waits again.
constexpr auto kMonitorLinger = std::chrono::milliseconds(100);
// No job has finished for this long: the running ones are waiting on
// something, and a new job need not queue behind them.
constexpr auto kStalled = std::chrono::milliseconds(20);

// One idle worker's hand-off slot; lives on the worker's own stack. `job`
// and `leave` are written before Signal and read after the worker saw it.
// (A slot-local mutex rather than the pool's keeps the woken worker from
// contending with the submitter.)
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;  // guarded by mu
  std::shared_ptr<WorkerPool::Job> job;
  bool leave = false;

  // Notifies under the lock: once the worker sees `signalled` it may run on
  // and end, and the slot with it.
  void Signal() {
    std::lock_guard lock(mu);
    signalled = true;
    cv.notify_one();
  }
  // Waits for Signal; false when `limit` passed first.
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    const bool got = cv.wait_for(lock, limit, [&] { return signalled; });
    signalled = false;
    return got;
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return signalled; });
    signalled = false;
  }
};

struct Queued {
  std::shared_ptr<WorkerPool::Job> job;
  Clock::time_point since;
};

std::size_t UsableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct WorkerPool::State : std::enable_shared_from_this<State> {
  explicit State(Options o) : opt(o) {
    opt.max_workers = std::max<std::size_t>(1, opt.max_workers);
    if (opt.target == 0) opt.target = UsableCpus();
  }

  Options opt;
  std::mutex mu;
  std::condition_variable ended;       // a worker ended after Stop
  std::condition_variable monitor_cv;  // wakes the monitor
  std::vector<Slot*> idle;             // guarded by mu; the last one went idle last
  std::deque<Queued> queue;            // guarded by mu
  std::size_t workers = 0;             // guarded by mu: alive
  std::size_t running = 0;             // guarded by mu: running a job
  std::uint64_t finished = 0;          // guarded by mu: jobs done so far
  Clock::time_point last_finish;       // guarded by mu: when the last job ended
  bool stopped = false;                // guarded by mu
  bool monitor_started = false;        // guarded by mu
  bool monitor_sleeping = false;       // guarded by mu

  // Starts a worker thread for job; `workers` and `running` already count
  // it. mu must not be held. False when the thread could not be started.
  bool Spawn(const std::shared_ptr<Job>& job) {
    try {
      std::thread(&State::Loop, shared_from_this(), job).detach();
      return true;
    } catch (const std::system_error&) {
      std::lock_guard lock(mu);
      --workers;
      --running;
      ended.notify_all();
      return false;
    }
  }

  // Gives job to the most recently idle worker; mu held, `idle` not empty.
  // The caller releases the returned slot after unlocking.
  Slot* HandToIdle(std::shared_ptr<Job> job) {
    Slot* slot = idle.back();
    idle.pop_back();
    slot->job = std::move(job);
    ++running;
    return slot;
  }

  // The body of every worker: runs its job, then the queued ones, then waits
  // idle for the next until told to leave or idle too long.
  static void Loop(std::shared_ptr<State> self, std::shared_ptr<Job> job) {
    Slot slot;
    std::unique_lock lock(self->mu, std::defer_lock);
    while (true) {
      job->Run();
      job.reset();
      const Clock::time_point done = Clock::now();
      lock.lock();
      ++self->finished;
      self->last_finish = done;
      if (!self->queue.empty() && !self->stopped) {
        job = std::move(self->queue.front().job);
        self->queue.pop_front();
        lock.unlock();
        continue;
      }
      --self->running;
      if (self->stopped) break;
      self->idle.push_back(&slot);
      lock.unlock();
      if (!slot.WaitFor(self->opt.idle_timeout)) {
        lock.lock();
        auto it = std::find(self->idle.begin(), self->idle.end(), &slot);
        if (it != self->idle.end()) {
          self->idle.erase(it);  // idle too long: this worker ends
          break;
        }
        lock.unlock();
        slot.Wait();  // handed something just now: it is on its way
      }
      if (slot.leave) {
        lock.lock();
        break;
      }
      job = std::move(slot.job);
    }
    --self->workers;
    self->ended.notify_all();
  }

  // Watches the queue while jobs wait: when none has finished for a while,
  // the running workers are blocked, and one more worker joins.
  static void Monitor(std::shared_ptr<State> self) {
    std::unique_lock lock(self->mu);
    std::uint64_t seen = self->finished;
    Clock::time_point progress = Clock::now(), busy = progress;
    while (!self->stopped) {
      if (self->queue.empty() && Clock::now() - busy > kMonitorLinger) {
        self->monitor_sleeping = true;
        self->monitor_cv.wait(lock, [&] { return self->stopped || !self->queue.empty(); });
        self->monitor_sleeping = false;
        seen = self->finished;
        progress = busy = Clock::now();
        continue;
      }
      self->monitor_cv.wait_for(lock, self->opt.patience);
      if (self->stopped) break;
      const Clock::time_point now = Clock::now();
      if (self->queue.empty()) continue;
      busy = now;
      if (self->finished != seen) {
        seen = self->finished;
        progress = now;
        continue;
      }
      if (now - progress < self->opt.patience) continue;
      progress = now;  // give the new worker a chance before adding another
      if (!self->idle.empty()) {
        Slot* slot = self->HandToIdle(std::move(self->queue.front().job));
        self->queue.pop_front();
        lock.unlock();
        slot->Signal();
        lock.lock();
      } else if (self->workers < self->opt.max_workers) {
        auto job = std::move(self->queue.front().job);
        self->queue.pop_front();
        ++self->workers;
        ++self->running;
        lock.unlock();
        if (!self->Spawn(job)) job->Reject();
        lock.lock();
      } else {
        // Every worker is busy at the cap: jobs that waited too long are
        // refused rather than left waiting without end.
        std::vector<std::shared_ptr<Job>> refused;
        while (!self->queue.empty() && now - self->queue.front().since > self->opt.max_wait) {
          refused.push_back(std::move(self->queue.front().job));
          self->queue.pop_front();
        }
        lock.unlock();
        for (auto& job : refused) job->Reject();
        lock.lock();
      }
    }
  }
};

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>(options)) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::shared_ptr<Job> job) {
  State& st = *state_;
  Slot* wake = nullptr;
  bool spawn = false;
  bool start_monitor = false;
  {
    std::lock_guard lock(st.mu);
    if (st.stopped) return false;
    // Below the target, or when no job has ended for a good while (the
    // running ones wait on something, like a stream), a job starts at once.
    // (Not after a mere `patience`: a busy worker that was only preempted for
    // a moment would bring more threads in for nothing.)
    const bool run_now = st.queue.empty() && (st.running < st.opt.target ||
                                              Clock::now() - st.last_finish > kStalled);
    if (run_now && !st.idle.empty()) {
      wake = st.HandToIdle(std::move(job));
    } else if (run_now && st.workers < st.opt.max_workers) {
      ++st.workers;
      ++st.running;
      spawn = true;
    } else if (st.workers >= st.opt.max_workers && st.idle.empty()) {
      return false;  // every worker busy at the cap
    } else {
      // Behind the running jobs; the monitor adds a worker if they are stuck.
      st.queue.push_back({std::move(job), Clock::now()});
      if (st.monitor_sleeping) st.monitor_cv.notify_one();
      if (!st.monitor_started) start_monitor = st.monitor_started = true;
    }
  }
  if (wake) wake->Signal();
  if (spawn) return st.Spawn(job);
  if (start_monitor) {
    try {
      std::thread(&State::Monitor, state_).detach();
    } catch (const std::system_error&) {
      // Without a monitor, queued jobs wait for a running one to finish.
      std::lock_guard lock(st.mu);
      st.monitor_started = false;
    }
  }
  return true;
}

void WorkerPool::Stop() {
  std::vector<std::shared_ptr<Job>> refused;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    for (Slot* slot : state_->idle) {
      slot->leave = true;
      slot->Signal();
    }
    state_->idle.clear();
    for (auto& q : state_->queue) refused.push_back(std::move(q.job));
    state_->queue.clear();
    state_->monitor_cv.notify_all();
  }
  for (auto& job : refused) job->Reject();
}

bool WorkerPool::WaitStopped(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->ended.wait_for(lock, limit, [&] { return state_->workers == 0; });
}

std::size_t WorkerPool::size() const {
  std::lock_guard lock(state_->mu);
  return state_->workers;
}

}  // namespace platform::http::internal
