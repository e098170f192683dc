#include "platform/sync/task_group.h"

namespace platform {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  WaitFor(kDestructorWait);
  std::lock_guard lock(mu_);
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (running_ == 0) {
      t.join();
    } else {
      t.detach();
    }
  }
}

void TaskGroup::Go(std::function<Error(const Context&)> fn) {
  std::lock_guard lock(mu_);
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    Error err = fn(ctx_);
    if (err) {
      {
        std::lock_guard lock(mu_);
        if (!first_) first_ = err;
      }
      cancel_(err);
    }
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  });
}

bool TaskGroup::WaitFor(Clock::duration timeout, Error* first_error) {
  std::unique_lock lock(mu_);
  bool done = cv_.wait_for(lock, timeout, [&] { return running_ == 0; });
  if (first_error) *first_error = first_;
  return done;
}

}  // namespace platform
