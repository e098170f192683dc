#include "platform/http/internal/worker_pool.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "platform/sync/blocking.h"

namespace platform::http::internal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kStopToken = 0;
// The supervisor's tick while requests run (or housekeeping asks for it).
constexpr auto kShortTick = std::chrono::milliseconds(10);
// How long after the last request the supervisor keeps its short tick.
constexpr auto kBusySpell = std::chrono::seconds(1);
// Events the supervisor takes per look when it stands in.
constexpr int kStandInBatch = 16;

std::size_t UsableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

std::int64_t NowTicks() { return Clock::now().time_since_epoch().count(); }

}  // namespace

// One per pool thread; the supervisor reads it.
struct WorkerSlot {
  // When the current request began (steady ticks); 0 when none runs.
  std::atomic<std::int64_t> serving_since{0};
  // Left the pollers while serving (it blocked or overran the patience).
  // Written under State::mu; read without it by the thread itself.
  std::atomic<bool> detached{false};
};

struct WorkerPool::State : std::enable_shared_from_this<WorkerPool::State> {
  State(Options o, Dispatch d, Housekeep h)
      : options(o), dispatch(std::move(d)), housekeep(std::move(h)) {
    if (options.target == 0) options.target = UsableCpus();
    options.target = std::max<std::size_t>(1, std::min(options.target, options.max_workers));
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epfd >= 0 && stop_fd >= 0) {
      // Level-triggered and never drained: once written, every poller sees it.
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kStopToken;
      if (::epoll_ctl(epfd, EPOLL_CTL_ADD, stop_fd, &ev) != 0) {
        ::close(stop_fd);
        stop_fd = -1;
      }
    }
  }
  ~State() {
    if (stop_fd >= 0) ::close(stop_fd);
    if (epfd >= 0) ::close(epfd);
  }

  Options options;
  const Dispatch dispatch;
  const Housekeep housekeep;
  int epfd = -1;
  int stop_fd = -1;

  std::mutex mu;
  std::condition_variable idle_cv;     // idle threads wait for a grant
  std::condition_variable sup_cv;      // the supervisor's sleep
  std::condition_variable stopped_cv;  // WaitStopped
  std::size_t threads = 0;             // guarded by mu: alive, supervisor excluded
  std::size_t pollers = 0;             // guarded by mu: polling or serving, not detached
  std::size_t idle = 0;                // guarded by mu
  std::size_t grants = 0;              // guarded by mu: idle threads called to poll
  bool supervisor_alive = false;       // guarded by mu
  std::list<std::shared_ptr<WorkerSlot>> slots;  // guarded by mu
  std::atomic<bool> stopping{false};
  std::atomic<bool> supervisor_resting{false};
  std::atomic<std::int64_t> last_busy{0};

  // Brings the pollers back to target: wakes an idle thread or starts one,
  // while threads are under the cap. mu held.
  void RefillLocked() {
    while (pollers < options.target && !stopping) {
      if (grants < idle) {
        ++grants;
        ++pollers;
        idle_cv.notify_one();
      } else if (threads < options.max_workers) {
        ++threads;
        ++pollers;
        auto slot = std::make_shared<WorkerSlot>();
        slots.push_back(slot);
        std::thread([self = shared_from_this(), slot] { self->Worker(slot); }).detach();
      } else {
        return;  // at the cap: the supervisor stands in
      }
    }
  }

  // The thread of slot leaves the pollers. mu held.
  void DetachLocked(WorkerSlot& slot) {
    if (slot.detached.load(std::memory_order_relaxed)) return;
    slot.detached.store(true, std::memory_order_release);
    --pollers;
    RefillLocked();
  }

  // Ends the thread of slot. mu held.
  void EndThreadLocked(const std::shared_ptr<WorkerSlot>& slot) {
    --threads;
    slots.remove(slot);
    stopped_cv.notify_all();
  }

  void Worker(std::shared_ptr<WorkerSlot> slot);
  void Supervisor();
  bool StandIn();
};

namespace {
thread_local WorkerPool::State* current_state = nullptr;
thread_local WorkerSlot* current_slot = nullptr;
}  // namespace

void WorkerPool::State::Worker(std::shared_ptr<WorkerSlot> slot) {
  current_state = this;
  current_slot = slot.get();
  SetBlockingHook(&WorkerPool::AboutToBlock);
  while (!stopping.load(std::memory_order_acquire)) {
    epoll_event ev;
    const int n = ::epoll_wait(epfd, &ev, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0 || ev.data.u64 == kStopToken) continue;  // the loop condition ends it
    dispatch(ev.data.u64, ev.events, true);
    if (!slot->detached.load(std::memory_order_acquire)) continue;
    // It left the pollers while serving: back among them when one is
    // missing, else idle until called or timed out.
    std::unique_lock lock(mu);
    slot->detached.store(false, std::memory_order_relaxed);
    if (stopping) break;
    if (pollers < options.target) {
      ++pollers;
      continue;
    }
    ++idle;
    const bool called = idle_cv.wait_for(lock, options.idle_timeout, [&] { return grants > 0 || stopping; });
    --idle;
    if (!called || stopping) {
      EndThreadLocked(slot);
      return;
    }
    --grants;  // pollers was counted by whoever granted it
  }
  std::lock_guard lock(mu);
  if (!slot->detached.load(std::memory_order_relaxed) && pollers > 0) --pollers;
  EndThreadLocked(slot);
}

bool WorkerPool::State::StandIn() {
  epoll_event evs[kStandInBatch];
  const int n = ::epoll_wait(epfd, evs, kStandInBatch, 0);
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.u64 != kStopToken) dispatch(evs[i].data.u64, evs[i].events, false);
  }
  return n > 0;
}

void WorkerPool::State::Supervisor() {
  auto next_housekeep = Clock::now();
  bool wants_short = false;
  std::unique_lock lock(mu);
  while (!stopping) {
    const auto now = Clock::now();
    const auto ticks = now.time_since_epoch().count();
    // Requests running now keep the supervisor watching, however long they
    // have run; so do requests begun in the last spell.
    bool serving = false;
    for (auto& s : slots) {
      const std::int64_t since = s->serving_since.load(std::memory_order_acquire);
      if (since == 0) continue;
      serving = true;
      if (!s->detached.load(std::memory_order_relaxed) &&
          ticks - since > std::chrono::duration_cast<Clock::duration>(options.patience).count()) {
        DetachLocked(*s);
      }
    }
    const bool busy = serving || ticks - last_busy.load(std::memory_order_relaxed) <
                                     std::chrono::duration_cast<Clock::duration>(kBusySpell).count();
    // At the cap no thread polls: answer for them.
    const bool stand_in = pollers == 0;
    if (stand_in || now >= next_housekeep || wants_short) {
      lock.unlock();
      if (stand_in) {
        while (StandIn() && !stopping) {
        }
      }
      if (now >= next_housekeep || wants_short) {
        wants_short = housekeep(now);
        next_housekeep = now + options.housekeep_interval;
      }
      lock.lock();
    }
    if (stopping) break;
    if (busy || wants_short) {
      sup_cv.wait_for(lock, kShortTick);
    } else {
      supervisor_resting.store(true, std::memory_order_release);
      sup_cv.wait_until(lock, next_housekeep);
      supervisor_resting.store(false, std::memory_order_release);
    }
  }
  supervisor_alive = false;
  stopped_cv.notify_all();
}

// ---- WorkerPool

WorkerPool::WorkerPool(Options options, Dispatch dispatch, Housekeep housekeep)
    : state_(std::make_shared<State>(options, std::move(dispatch), std::move(housekeep))) {}

WorkerPool::~WorkerPool() { Stop(); }

int WorkerPool::epoll_fd() const { return state_->epfd; }

bool WorkerPool::Start() {
  if (state_->epfd < 0 || state_->stop_fd < 0) return false;
  std::lock_guard lock(state_->mu);
  if (state_->supervisor_alive || state_->stopping) return false;
  state_->supervisor_alive = true;
  std::thread([self = state_] { self->Supervisor(); }).detach();
  state_->RefillLocked();
  return true;
}

void WorkerPool::Stop() {
  std::lock_guard lock(state_->mu);
  if (state_->stopping.exchange(true)) return;
  if (state_->stop_fd >= 0) {
    std::uint64_t one = 1;
    (void)!::write(state_->stop_fd, &one, sizeof one);
  }
  state_->idle_cv.notify_all();
  state_->sup_cv.notify_all();
}

bool WorkerPool::WaitStopped(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->stopped_cv.wait_for(lock, limit, [&] {
    return state_->threads == 0 && !state_->supervisor_alive;
  });
}

std::size_t WorkerPool::size() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

void WorkerPool::BeginRequest() {
  State* st = current_state;
  if (!st) return;
  const std::int64_t now = NowTicks();
  current_slot->serving_since.store(now, std::memory_order_release);
  st->last_busy.store(now, std::memory_order_relaxed);
  // The supervisor rests long between quiet housekeeping rounds: call it
  // back so that it watches this request's patience.
  if (st->supervisor_resting.load(std::memory_order_acquire)) {
    std::lock_guard lock(st->mu);
    st->sup_cv.notify_one();
  }
}

void WorkerPool::EndRequest() {
  if (current_slot) current_slot->serving_since.store(0, std::memory_order_release);
}

void WorkerPool::AboutToBlock() {
  State* st = current_state;
  WorkerSlot* slot = current_slot;
  if (!st || slot->serving_since.load(std::memory_order_relaxed) == 0 ||
      slot->detached.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard lock(st->mu);
  st->DetachLocked(*slot);
}

}  // namespace platform::http::internal
