#include "platform/http/internal/curl_pool.h"

#include <fmt/format.h>

#include <condition_variable>
#include <system_error>
#include <thread>

#include "platform/errors/crash.h"

namespace platform::http::internal {

namespace {

// libcurl's process-wide set-up, done once before the first handle.
void GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    platform::Crash(fmt::format("curl_global_init failed: {}", curl_easy_strerror(rc)));
  }
}

[[noreturn]] void Crash(const char* what, const char* why) {
  platform::Crash(fmt::format("libcurl {} failed: {}", what, why));
}

// Closes timed-out idle slots of every pool of the process on one thread,
// started when the first sweep is scheduled. It waits for the earliest
// scheduled sweep or a new one, never polls. It lives until the process
// ends (pools may be destroyed as late as static destruction), and holds
// pools weakly: a pool that goes away is simply skipped. Safe for
// concurrent use.
class IdleSweeper {
 public:
  using Clock = CurlPool::Clock;

  static IdleSweeper& Get() {
    static IdleSweeper* const sweeper = new IdleSweeper;  // never destroyed, see above
    return *sweeper;
  }

  // Sweeps pool at `at`.
  void Schedule(std::weak_ptr<CurlPool> pool, Clock::time_point at) {
    std::lock_guard lock(mu_);
    due_.emplace(at, std::move(pool));
    cv_.notify_one();
    if (started_) return;
    try {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
      // No thread now: idle slots are still dropped as slots come and go,
      // and the next schedule tries again.
    }
  }

 private:
  IdleSweeper() = default;

  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const Clock::time_point at = due_.begin()->first;
      if (Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      std::weak_ptr<CurlPool> weak = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      lock.unlock();
      std::optional<Clock::time_point> next;
      if (std::shared_ptr<CurlPool> pool = weak.lock()) next = pool->Sweep(Clock::now());
      lock.lock();
      if (next) due_.emplace(*next, std::move(weak));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CurlPool>> due_;  // guarded by mu_
  bool started_ = false;                                           // guarded by mu_
};

}  // namespace

void MultiDeleter::operator()(CURLM* m) const {
  // Fails only for a handle that is not a multi handle.
  (void)curl_multi_cleanup(m);
}

// The share handle with one lock per kind of shared data.
struct CurlPool::Share {
  Share() {
    handle = curl_share_init();
    if (handle == nullptr) Crash("curl_share_init", "out of memory");
    auto set = [&](CURLSHoption option, auto value) {
      CURLSHcode rc = curl_share_setopt(handle, option, value);
      if (rc != CURLSHE_OK) Crash("curl_share_setopt", curl_share_strerror(rc));
    };
    set(CURLSHOPT_LOCKFUNC, &Share::Lock);
    set(CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    set(CURLSHOPT_USERDATA, static_cast<void*>(this));
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    // Every easy handle using the share is gone by now (the pool's slots
    // are destroyed first, and exchanges hold the pool).
    (void)curl_share_cleanup(handle);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

CurlPool::CurlPool(int max_idle_per_key, Clock::duration idle_timeout)
    : max_idle_per_key_(max_idle_per_key < 0 ? 0 : static_cast<std::size_t>(max_idle_per_key)),
      idle_timeout_(idle_timeout) {
  GlobalInit();
  share_ = std::make_unique<Share>();
}

CurlPool::~CurlPool() {
  // Slots go before the share they use.
  idle_.clear();
  share_.reset();
}

void CurlPool::TakeStaleLocked(Clock::time_point now, std::vector<std::unique_ptr<Slot>>& closing) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& slots = it->second;
    // The oldest are first; drop those idle too long.
    std::size_t stale = 0;
    while (stale < slots.size() && now - slots[stale]->idle_since >= idle_timeout_) ++stale;
    for (std::size_t i = 0; i < stale; ++i) closing.push_back(std::move(slots[i]));
    slots.erase(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(stale));
    it = slots.empty() ? idle_.erase(it) : std::next(it);
  }
}

std::optional<CurlPool::Clock::time_point> CurlPool::NextExpiryLocked() const {
  std::optional<Clock::time_point> next;
  for (const auto& [key, slots] : idle_) {
    if (slots.empty()) continue;
    const Clock::time_point at = slots.front()->idle_since + idle_timeout_;
    if (!next || at < *next) next = at;
  }
  return next;
}

std::unique_ptr<Slot> CurlPool::Acquire(const std::string& key) {
  std::unique_ptr<Slot> slot;
  // Slots to close are destroyed after the lock is released: closing
  // connections is I/O.
  std::vector<std::unique_ptr<Slot>> closing;
  {
    std::lock_guard lock(mu_);
    TakeStaleLocked(Clock::now(), closing);
    auto it = idle_.find(key);
    if (it != idle_.end() && !it->second.empty()) {
      slot = std::move(it->second.back());
      it->second.pop_back();
    }
  }
  if (slot) {
    // Options go back to the defaults; the connection stays with the multi
    // handle and the caches with the share.
    curl_easy_reset(slot->easy.get());
  } else {
    slot = std::make_unique<Slot>();
    slot->key = key;
    slot->multi.reset(curl_multi_init());
    slot->easy.reset(curl_easy_init());
    if (!slot->multi || !slot->easy) return nullptr;
    // One connection per slot: the pool, not the multi handle, decides how
    // many are kept.
    if (curl_multi_setopt(slot->multi.get(), CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK) return nullptr;
  }
  if (curl_easy_setopt(slot->easy.get(), CURLOPT_SHARE, share_->handle) != CURLE_OK) return nullptr;
  return slot;
}

void CurlPool::Release(std::unique_ptr<Slot> slot, bool reusable) {
  std::vector<std::unique_ptr<Slot>> closing;
  if (!reusable) closing.push_back(std::move(slot));
  const auto now = Clock::now();
  std::optional<Clock::time_point> sweep_at;
  {
    std::lock_guard lock(mu_);
    TakeStaleLocked(now, closing);
    if (slot) {
      auto& slots = idle_[slot->key];
      if (slots.size() < max_idle_per_key_) {
        slot->idle_since = now;
        slots.push_back(std::move(slot));
      } else {
        closing.push_back(std::move(slot));
      }
    }
    if (!sweep_scheduled_) {
      sweep_at = NextExpiryLocked();
      sweep_scheduled_ = sweep_at.has_value();
    }
  }
  if (sweep_at) IdleSweeper::Get().Schedule(weak_from_this(), *sweep_at);
}

std::optional<CurlPool::Clock::time_point> CurlPool::Sweep(Clock::time_point now) {
  std::vector<std::unique_ptr<Slot>> closing;
  std::lock_guard lock(mu_);
  TakeStaleLocked(now, closing);
  std::optional<Clock::time_point> next = NextExpiryLocked();
  sweep_scheduled_ = next.has_value();
  return next;
}

}  // namespace platform::http::internal
