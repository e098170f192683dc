#include "platform/lifecycle/terminator.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "platform/timefmt/duration.h"

namespace platform {
namespace {

sigset_t TerminationSet(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string Describe(const std::string& name, int order) {
  return fmt::format("component: {} (order: {})", Quote(name), order);
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet({SIGINT, SIGTERM});
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct Terminator::Impl {
  struct Hook {
    std::string name;
    int order;
    Clock::duration limit;
    Action action;
  };

  Logger logger;
  Context ctx;
  CancelFunc cancel;
  int signal_fd = -1;
  int stop_fd = -1;
  std::thread watcher;

  std::mutex mu;
  std::vector<Hook> hooks;  // guarded by mu

  void Log(const std::string& message) {
    if (logger) logger(ctx, message);
  }

  void Watch() {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (true) {
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (read(signal_fd, &info, sizeof info) == sizeof info) {
          // Only the first signal matters: cancelling again changes nothing.
          cancel();
        }
      }
    }
  }

  // Runs one hook on a thread of its own and waits for it up to its limit.
  // A hook that overruns keeps running in the background.
  void RunHook(const Hook& hook, Clock::time_point overall_deadline) {
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::string panic;
    };
    auto state = std::make_shared<State>();
    auto [hctx, hcancel] = WithTimeout(Background(), hook.limit);
    const auto start = Clock::now();
    std::thread([state, action = hook.action, hctx, hcancel]() mutable {
      std::string panic;
      try {
        action(hctx);
      } catch (const std::exception& e) {
        panic = e.what();
      } catch (...) {
        panic = "unknown exception";
      }
      hcancel();
      // Release what the hook held before reporting, so that once a waiter
      // sees it done nothing of the hook is left but the shared state.
      action = nullptr;
      hctx = Context();
      hcancel = nullptr;
      std::lock_guard lock(state->mu);
      state->done = true;
      state->panic = std::move(panic);
      state->cv.notify_all();
    }).detach();

    std::unique_lock lock(state->mu);
    const auto deadline = std::min(start + hook.limit, overall_deadline);
    state->cv.wait_until(lock, deadline, [&] { return state->done; });
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    const std::string who = Describe(hook.name, hook.order);
    if (!state->done) {
      if (Clock::now() >= start + hook.limit) {
        Log(fmt::format("registered hook timed out after {} for {}",
                        FormatDuration(hook.limit), who));
      }
      return;
    }
    if (!state->panic.empty()) {
      Log(fmt::format("registered hook panicked after {} for {}, recovered: {}",
                      FormatDuration(elapsed), who, state->panic));
      return;
    }
    Log(fmt::format("registered hook finished termination in {} (out of maximum {}) for {}",
                    FormatDuration(elapsed), FormatDuration(hook.limit), who));
  }
};

Terminator::Terminator(const Context& parent, Logger logger, std::vector<int> signals)
    : impl_(std::make_shared<Impl>()) {
  impl_->logger = std::move(logger);
  auto [ctx, cancel] = WithCancel(parent);
  impl_->ctx = ctx;
  impl_->cancel = cancel;
  sigset_t set = TerminationSet(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  impl_->signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  impl_->stop_fd = eventfd(0, EFD_CLOEXEC);
  impl_->watcher = std::thread([impl = impl_.get()] { impl->Watch(); });
}

Terminator::~Terminator() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(impl_->stop_fd, &one, sizeof one);
  if (impl_->watcher.joinable()) impl_->watcher.join();
  close(impl_->signal_fd);
  close(impl_->stop_fd);
  impl_->cancel();
}

const Context& Terminator::context() const { return impl_->ctx; }

void Terminator::RegisterHook(std::string name, int order, Clock::duration limit, Action action) {
  std::lock_guard lock(impl_->mu);
  impl_->hooks.push_back(Impl::Hook{std::move(name), order, limit, std::move(action)});
}

Error Terminator::Wait(const Context& ctx, Clock::duration limit) {
  ctx.Wait();
  const auto overall_deadline = Clock::now() + limit;

  std::lock_guard lock(impl_->mu);
  std::map<int, std::vector<const Impl::Hook*>> by_order;
  for (const auto& h : impl_->hooks) by_order[h.order].push_back(&h);

  for (const auto& [order, hooks] : by_order) {
    std::vector<std::thread> group;
    group.reserve(hooks.size());
    for (const Impl::Hook* h : hooks) {
      group.emplace_back([this, h, overall_deadline] { impl_->RunHook(*h, overall_deadline); });
    }
    // RunHook returns by the hook's limit or the overall deadline, so these
    // joins are bounded.
    for (auto& t : group) t.join();
    if (Clock::now() >= overall_deadline) {
      return Errorf("termination timed out after {}", FormatDuration(limit));
    }
  }
  return {};
}

}  // namespace platform
