#include "platform/lifecycle/terminator.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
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

std::string OsError(std::string_view call) {
  return fmt::format("{}: {}", call, std::strerror(errno));
}

// A thread that reads signals from a signalfd and hands each to on_signal,
// until it is destroyed. The signals must be blocked in every thread.
class SignalWatcher {
 public:
  using OnSignal = std::function<void(int signo)>;

  static Result<std::unique_ptr<SignalWatcher>> Start(const std::vector<int>& signals,
                                                      OnSignal on_signal) {
    sigset_t set = TerminationSet(signals);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
      return Fail(Error::New("lifecycle: cannot block the termination signals"));
    }
    const int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
    if (signal_fd < 0) return Fail(Errorf("lifecycle: {}", OsError("signalfd")));
    const int stop_fd = eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) {
      const Error err = Errorf("lifecycle: {}", OsError("eventfd"));
      close(signal_fd);
      return Fail(err);
    }
    return std::unique_ptr<SignalWatcher>(
        new SignalWatcher(signal_fd, stop_fd, std::move(on_signal)));
  }

  ~SignalWatcher() {
    std::uint64_t one = 1;
    // The watcher wakes on any byte; a failed write would leave it blocked,
    // so it is retried on interruption.
    while (write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    close(signal_fd_);
    close(stop_fd_);
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher(int signal_fd, int stop_fd, OnSignal on_signal)
      : signal_fd_(signal_fd),
        stop_fd_(stop_fd),
        on_signal_(std::move(on_signal)),
        thread_([this] { Loop(); }) {}

  void Loop() {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (true) {
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (read(signal_fd_, &info, sizeof info) == sizeof info) {
          on_signal_(static_cast<int>(info.ssi_signo));
        }
      }
    }
  }

  const int signal_fd_;
  const int stop_fd_;
  const OnSignal on_signal_;
  std::thread thread_;  // last: started once the members above are set
};

// The start-up watch, from WatchStartupSignals until the first terminator.
std::mutex startup_mu;
std::unique_ptr<SignalWatcher> startup_watch;  // guarded by startup_mu

void StopStartupWatch() {
  std::lock_guard lock(startup_mu);
  startup_watch.reset();
}

// Ends the process killed by signo, as the signal's default action would.
[[noreturn]] void DieBy(int signo) {
  std::signal(signo, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signo);
  _exit(128 + signo);  // not reached for SIGINT and SIGTERM
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet({SIGINT, SIGTERM});
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Error WatchStartupSignals() {
  std::lock_guard lock(startup_mu);
  if (startup_watch) return {};
  auto watcher = SignalWatcher::Start({SIGINT, SIGTERM}, [](int signo) { DieBy(signo); });
  if (!watcher) return watcher.error();
  startup_watch = std::move(*watcher);
  return {};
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
  std::unique_ptr<SignalWatcher> watcher;

  std::mutex mu;
  std::vector<Hook> hooks;  // guarded by mu

  void Log(const std::string& message) {
    if (logger) logger(ctx, message);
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

Result<std::unique_ptr<Terminator>> Terminator::New(const Context& parent, Logger logger,
                                                    Signals signals) {
  // Signals that arrive from here on wait, blocked, for the new watcher.
  StopStartupWatch();
  auto impl = std::make_shared<Impl>();
  impl->logger = std::move(logger);
  auto [ctx, cancel] = WithCancel(parent);
  impl->ctx = ctx;
  impl->cancel = cancel;
  // Only the first signal matters: cancelling again changes nothing.
  auto watcher = SignalWatcher::Start(signals, [cancel](int) { cancel(); });
  if (!watcher) return Fail(Wrap(watcher.error(), "lifecycle Terminator New failed"));
  impl->watcher = std::move(*watcher);
  return std::unique_ptr<Terminator>(new Terminator(std::move(impl)));
}

Terminator::Terminator(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Terminator::~Terminator() {
  impl_->watcher.reset();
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
