#include "platform/lifecycle/terminator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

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

TEST(Terminator, SignalCancelsContextAndHooksRunByOrder) {
  ASSERT_TRUE(kSignalsBlocked);
  Captured log;
  Terminator term(Background(), log.logger());
  std::vector<std::string> order;
  std::mutex mu;
  term.RegisterHook("httpServer", 2, 10s, [&](const Context&) {
    std::lock_guard lock(mu);
    order.push_back("httpServer");
  });
  term.RegisterHook("serviceRegistry", 1, 10s, [&](const Context&) {
    std::lock_guard lock(mu);
    order.push_back("serviceRegistry");
  });
  kill(getpid(), SIGTERM);
  kill(getpid(), SIGINT);  // a second signal changes nothing
  ASSERT_TRUE(term.context().WaitFor(5s));
  ASSERT_TRUE(term.Wait(term.context(), 30s).Ok());
  EXPECT_EQ(order, (std::vector<std::string>{"serviceRegistry", "httpServer"}));
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(log.lines[1].starts_with("registered hook finished termination in "));
  EXPECT_TRUE(log.lines[1].ends_with(" (out of maximum 10s) for component: \"httpServer\" (order: 2)"))
      << log.lines[1];
}

TEST(Terminator, HookTimeoutPanicAndOverallLimit) {
  Captured log;
  auto [ctx, cancel] = WithCancel(Background());
  Terminator term(ctx, log.logger());
  auto saw_deadline = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  term.RegisterHook("slow", 1, 50ms, [saw_deadline, release](const Context& hctx) {
    hctx.Wait();
    *saw_deadline = Is(hctx.Err(), ErrDeadlineExceeded);
    while (!*release) std::this_thread::sleep_for(1ms);  // overruns; terminator must not wait
  });
  term.RegisterHook("broken", 1, 1s, [](const Context&) { throw std::runtime_error("boom"); });
  cancel();
  const auto start = Clock::now();
  ASSERT_TRUE(term.Wait(ctx, 5s).Ok());
  EXPECT_LT(Clock::now() - start, 5s);
  std::lock_guard lock(log.mu);
  ASSERT_EQ(log.lines.size(), 2u);
  std::sort(log.lines.begin(), log.lines.end());
  EXPECT_TRUE(log.lines[0].starts_with("registered hook panicked after "));
  EXPECT_TRUE(log.lines[0].ends_with("for component: \"broken\" (order: 1), recovered: boom"));
  EXPECT_EQ(log.lines[1], "registered hook timed out after 50ms for component: \"slow\" (order: 1)");
  // The overrunning hook saw its own deadline pass.
  for (int i = 0; i < 1000 && !*saw_deadline; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(saw_deadline->load());
  *release = true;

  Terminator late(ctx, log.logger());
  late.RegisterHook("stuck", 1, 10s, [release](const Context&) {
    while (!*release) std::this_thread::sleep_for(1ms);
  });
  *release = false;
  Error err = late.Wait(ctx, 100ms);
  EXPECT_EQ(err.Text(), "termination timed out after 100ms");
  *release = true;
  // The overrunning hooks were left running; let them unwind before the
  // test ends, as the service does not return from main while they run.
  std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace platform
