#include "platform/http/internal/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::http::internal {

namespace {

// One worker's hand-off slot; lives on the worker's own stack.
struct Slot {
  std::condition_variable cv;
  std::shared_ptr<WorkerPool::Job> job;  // guarded by State::mu
  bool leave = false;                    // guarded by State::mu
};

}  // namespace

struct WorkerPool::State {
  const std::size_t max_workers;
  const std::chrono::milliseconds idle_timeout;

  mutable std::mutex mu;
  std::condition_variable ended;  // signalled when a worker ends after Stop
  std::vector<Slot*> idle;        // guarded by mu; the last one went idle last
  std::size_t workers = 0;        // guarded by mu
  bool stopped = false;           // guarded by mu

  State(std::size_t max, std::chrono::milliseconds timeout) : max_workers(max), idle_timeout(timeout) {}

  // The body of every worker thread: runs its first job, then waits idle for
  // the next until it is told to leave or has been idle too long.
  static void Loop(std::shared_ptr<State> self, std::shared_ptr<Job> job) {
    Slot slot;
    while (true) {
      job->Run();
      job.reset();
      std::unique_lock lock(self->mu);
      if (self->stopped) break;
      self->idle.push_back(&slot);
      const bool got = slot.cv.wait_for(lock, self->idle_timeout,
                                        [&] { return slot.job != nullptr || slot.leave; });
      if (!got) std::erase(self->idle, &slot);  // idle too long: this worker ends
      if (!slot.job) break;
      job = std::move(slot.job);
    }
    std::lock_guard lock(self->mu);
    --self->workers;
    self->ended.notify_all();
  }
};

WorkerPool::WorkerPool(std::size_t max_workers, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>(std::max<std::size_t>(1, max_workers), idle_timeout)) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return false;
    if (!state_->idle.empty()) {
      Slot* slot = state_->idle.back();
      state_->idle.pop_back();
      slot->job = std::move(job);
      // Under the lock: the slot's worker cannot end before it is woken.
      slot->cv.notify_one();
      return true;
    }
    if (state_->workers >= state_->max_workers) return false;
    ++state_->workers;
  }
  try {
    std::thread(&State::Loop, state_, std::move(job)).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(state_->mu);
    --state_->workers;
    state_->ended.notify_all();
    return false;
  }
}

void WorkerPool::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  for (Slot* slot : state_->idle) {
    slot->leave = true;
    slot->cv.notify_one();
  }
  state_->idle.clear();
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
