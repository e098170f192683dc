#include "platform/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// One node of the context tree. A cancelable node owns a stop_source and is
// linked to its parent's token; a value node shares its parent's token.
struct Context::Impl {
  std::shared_ptr<Impl> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  bool cancelable = false;
  std::stop_source source{std::nostopstate};
  std::optional<Clock::time_point> deadline;

  std::mutex mu;
  Error err;    // guarded by mu
  Error cause;  // guarded by mu

  // Must be destroyed before `source`; declared last so it is.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  // The nearest cancelable node on the path to the root, or nullptr.
  Impl* Owner() {
    Impl* n = this;
    while (n && !n->cancelable) n = n->parent.get();
    return n;
  }

  void Cancel(Error e, Error c) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = std::move(e);
      cause = c ? std::move(c) : err;
    }
    source.request_stop();
  }
};

namespace {

// Fires deadlines. One background thread for the whole process.
class DeadlineTimer {
 public:
  // Never destroyed: threads still running at exit (a shutdown hook that
  // overran its limit, say) may cancel contexts until the very end.
  static DeadlineTimer& Get() {
    static DeadlineTimer* const timer = new DeadlineTimer;
    return *timer;
  }

  void Add(Clock::time_point at, const std::shared_ptr<Context::Impl>& impl) {
    std::lock_guard lock(mu_);
    entries_.emplace(at, impl);
    cv_.notify_one();
  }

  void Remove(Clock::time_point at, const Context::Impl* impl) {
    std::lock_guard lock(mu_);
    auto [first, last] = entries_.equal_range(at);
    for (auto it = first; it != last; ++it) {
      if (auto p = it->second.lock(); !p || p.get() == impl) {
        entries_.erase(it);
        return;
      }
    }
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token st) { Loop(st); }) {}

  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, st, [&] { return !entries_.empty(); });
        continue;
      }
      auto it = entries_.begin();
      // Copied: the entry may be removed while we wait.
      const Clock::time_point next = it->first;
      if (Clock::now() < next) {
        // Wake early when the earliest deadline changes (an earlier one was
        // added, or this one was removed).
        cv_.wait_until(lock, st, next,
                       [&] { return entries_.empty() || entries_.begin()->first != next; });
        continue;
      }
      std::shared_ptr<Context::Impl> impl = it->second.lock();
      entries_.erase(it);
      lock.unlock();
      if (impl) impl->Cancel(ErrDeadlineExceeded, {});
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::Impl>> entries_;
  std::jthread thread_;  // last: joined before the members above go
};

std::shared_ptr<Context::Impl> NewCancelable(const Context& parent) {
  auto impl = std::make_shared<Context::Impl>();
  impl->parent = parent.impl();
  impl->cancelable = true;
  impl->source = std::stop_source();
  impl->deadline = parent.Deadline();
  Context::Impl* owner = parent.impl() ? parent.impl()->Owner() : nullptr;
  if (owner) {
    Context::Impl* self = impl.get();
    impl->parent_link.emplace(owner->source.get_token(), [self, owner] {
      Error e, c;
      {
        std::lock_guard lock(owner->mu);
        e = owner->err;
        c = owner->cause;
      }
      self->Cancel(e ? e : ErrCanceled, c);
    });
  }
  return impl;
}

}  // namespace

Context::Context() = default;

bool Context::Done() const {
  // Asked of the source itself: a token would be a copy of its shared
  // state, two atomic count changes per question on hot loops.
  Impl* owner = impl_ ? impl_->Owner() : nullptr;
  return owner != nullptr && owner->source.stop_requested();
}

Error Context::Err() const {
  Impl* owner = impl_ ? impl_->Owner() : nullptr;
  if (!owner) return {};
  std::lock_guard lock(owner->mu);
  return owner->err;
}

Error Context::Cause() const {
  Impl* owner = impl_ ? impl_->Owner() : nullptr;
  if (!owner) return {};
  std::lock_guard lock(owner->mu);
  return owner->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  Impl* owner = impl_ ? impl_->Owner() : nullptr;
  return owner ? owner->deadline : std::nullopt;
}

std::stop_token Context::StopToken() const {
  Impl* owner = impl_ ? impl_->Owner() : nullptr;
  return owner ? owner->source.get_token() : std::stop_token();
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::stop_token token = StopToken();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return cv.wait_for(lock, token, timeout, [] { return false; }) || token.stop_requested();
}

void Context::Wait() const {
  std::stop_token token = StopToken();
  if (!token.stop_possible()) {
    // The background context never ends; block forever as asked.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, token, [] { return false; });
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (Impl* n = impl_.get(); n; n = n->parent.get()) {
    if (n->key == key && n->value) return n->value;
  }
  return nullptr;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto impl = NewCancelable(parent);
  std::weak_ptr<Context::Impl> weak = impl;
  return {Context(impl), [weak] {
            if (auto p = weak.lock()) p->Cancel(ErrCanceled, {});
          }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto impl = NewCancelable(parent);
  std::weak_ptr<Context::Impl> weak = impl;
  return {Context(impl), [weak](Error cause) {
            if (auto p = weak.lock()) p->Cancel(ErrCanceled, std::move(cause));
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  if (auto d = parent.Deadline(); d && *d <= deadline) return WithCancel(parent);
  auto impl = NewCancelable(parent);
  impl->deadline = deadline;
  std::weak_ptr<Context::Impl> weak = impl;
  if (deadline <= Clock::now()) {
    impl->Cancel(ErrDeadlineExceeded, {});
  } else {
    DeadlineTimer::Get().Add(deadline, impl);
  }
  return {Context(impl), [weak, deadline] {
            if (auto p = weak.lock()) {
              p->Cancel(ErrCanceled, {});
              DeadlineTimer::Get().Remove(deadline, p.get());
            }
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto impl = std::make_shared<Context::Impl>();
  impl->parent = parent.impl();
  impl->key = key;
  impl->value = std::move(value);
  return Context(impl);
}

CancelGuard::CancelGuard(const Context& ctx, std::function<void()> fn)
    : callback_(ctx.StopToken(), std::move(fn)) {}

}  // namespace platform
