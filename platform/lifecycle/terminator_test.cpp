#include "platform/lifecycle/terminator.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/testing/sanitizer.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Blocked before any test starts a thread, as main does in the service.
const bool kSignalsBlocked = (BlockTerminationSignals(), true);

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  Terminator::Logger logger() {
    return [this](const Context&, std::string_view m) {
      std::lock_guard lock(mu);
      lines.emplace_back(m);
    };
  }
};

std::unique_ptr<Terminator> MustNew(const Context& parent, Terminator::Logger logger) {
  auto term = Terminator::New(parent, std::move(logger));
  EXPECT_TRUE(term.has_value()) << term.error().Text();
  return term ? std::move(*term) : nullptr;
}

TEST(Terminator, SignalCancelsContextAndHooksRunByOrder) {
  ASSERT_TRUE(kSignalsBlocked);
  Captured log;
  auto term = MustNew(Background(), log.logger());
  ASSERT_TRUE(term);
  std::vector<std::string> order;
  std::mutex mu;
  term->RegisterHook("httpServer", 2, 10s, [&](const Context&) {
    std::lock_guard lock(mu);
    order.push_back("httpServer");
  });
  term->RegisterHook("serviceRegistry", 1, 10s, [&](const Context&) {
    std::lock_guard lock(mu);
    order.push_back("serviceRegistry");
  });
  kill(getpid(), SIGTERM);
  kill(getpid(), SIGINT);  // a second signal changes nothing
  ASSERT_TRUE(term->context().WaitFor(5s));
  ASSERT_TRUE(term->Wait(term->context(), 30s).Ok());
  EXPECT_EQ(order, (std::vector<std::string>{"serviceRegistry", "httpServer"}));
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(log.lines[1].starts_with("registered hook finished termination in "));
  EXPECT_TRUE(log.lines[1].ends_with(" (out of maximum 10s) for component: \"httpServer\" (order: 2)"))
      << log.lines[1];
}

TEST(Terminator, HookTimeoutPanicAndOverallLimit) {
  Captured log;
  auto [ctx, cancel] = WithCancel(Background());
  auto term = MustNew(ctx, log.logger());
  ASSERT_TRUE(term);
  // Overrunning hooks block on `release` until the end of the test, and
  // report when they have unwound.
  auto [release, release_all] = WithCancel(Background());
  std::promise<bool> saw_deadline;
  std::promise<void> slow_done, stuck_done;
  term->RegisterHook("slow", 1, 50ms, [&, release = release](const Context& hctx) {
    hctx.Wait();
    saw_deadline.set_value(Is(hctx.Err(), ErrDeadlineExceeded));
    release.Wait();  // overruns; the terminator must not wait
    slow_done.set_value();
  });
  term->RegisterHook("broken", 1, 1s, [](const Context&) { throw std::runtime_error("boom"); });
  cancel();
  const auto start = Clock::now();
  ASSERT_TRUE(term->Wait(ctx, 5s).Ok());
  EXPECT_LT(Clock::now() - start, 5s);
  {
    std::lock_guard lock(log.mu);
    ASSERT_EQ(log.lines.size(), 2u);
    std::sort(log.lines.begin(), log.lines.end());
    EXPECT_TRUE(log.lines[0].starts_with("registered hook panicked after "));
    EXPECT_TRUE(log.lines[0].ends_with("for component: \"broken\" (order: 1), recovered: boom"));
    EXPECT_EQ(log.lines[1],
              "registered hook timed out after 50ms for component: \"slow\" (order: 1)");
  }
  // The overrunning hook saw its own deadline pass.
  EXPECT_TRUE(saw_deadline.get_future().get());

  auto late = MustNew(ctx, log.logger());
  ASSERT_TRUE(late);
  late->RegisterHook("stuck", 1, 10s, [&, release = release](const Context&) {
    release.Wait();
    stuck_done.set_value();
  });
  Error err = late->Wait(ctx, 100ms);
  EXPECT_EQ(err.Text(), "termination timed out after 100ms");
  // The overrunning hooks were left running; let them unwind before the
  // test ends, as the service does not return from main while they run.
  release_all();
  slow_done.get_future().wait();
  stuck_done.get_future().wait();
}

// With no descriptor left the terminator cannot watch signals: a clear
// error, nothing half-built, and the process goes on.
TEST(Terminator, NoDescriptorsLeftIsAnError) {
  // AddressSanitizer's runtime needs a descriptor of its own when a thread
  // starts, and stops the process when it finds none.
  if (R7_ASAN) GTEST_SKIP() << "the sanitizer runtime needs descriptors this test takes away";
  // The lowest free descriptor: every one below it is in use.
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto term = Terminator::New(Background(), nullptr);
  auto startup = WatchStartupSignals();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(term.has_value());
  EXPECT_EQ(term.error().Text(),
            "lifecycle Terminator New failed: lifecycle: signalfd: Too many open files");
  EXPECT_EQ(startup.Text(), "lifecycle: signalfd: Too many open files");
}

// Before the terminator exists, a termination signal ends a start-up that
// is stuck, as if the signal had never been blocked.
TEST(TerminatorDeathTest, SignalDuringStartUpEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          BlockTerminationSignals();
          if (WatchStartupSignals()) _exit(3);
          kill(getpid(), sig);
          Background().Wait();  // stuck: only the signal can end this
        },
        ::testing::KilledBySignal(sig), "");
  }
}

}  // namespace
}  // namespace platform
