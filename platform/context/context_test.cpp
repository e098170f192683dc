/*
 * Exercises the context tree through its public calls: cancellation that runs down but not up,
 * deadlines fired by the background timer, causes, typed values and guards. Waits for short
 * deadlines are capped at 5s, so a timer that doesn't fire fails the test instead of hanging it.
 */
#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // A value node can't be cancelled itself; its Done() asks child, the nearest cancelable node
  // above.
  Context grandchild = WithValue(child, "k", std::make_shared<int>(1));

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(child.Err().Text(), "context canceled");

  // Linking to a stopped token runs the callback at once, so late has child's error before
  // WithCancel returns.
  auto [late, cancel_late] = WithCancel(child);  // born cancelled
  EXPECT_TRUE(late.Done());
  cancel_parent();
  cancel_late();
}

TEST(Context, DeadlineFiresAndReportsDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  cancel();  // after the deadline the error stays
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));

  // A deadline already passed is handled inside WithDeadline and never reaches the timer.
  auto [past, cancel_past] = WithTimeout(Background(), -1s);
  EXPECT_TRUE(past.Done());
  cancel_past();
}

TEST(Context, EarlierDeadlineFiresWhileALaterOneIsPending) {
  auto [later, cancel_later] = WithTimeout(Background(), 1h);
  auto [first, cancel_first] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(first.WaitFor(5s));
  // The timer now waits for the one-hour deadline; a new, earlier one must
  // wake it.
  auto [second, cancel_second] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(second.WaitFor(5s));
  EXPECT_FALSE(later.Done());
  cancel_first();
  cancel_second();
  cancel_later();
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Background(), 1h);
  // 1h comes before 2h, so WithDeadline falls back to WithCancel and child copies the parent's
  // deadline exactly.
  auto [child, c2] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  c2();
  c1();
}

TEST(Context, CauseCarriesFailingError) {
  auto [ctx, cancel] = WithCancelCause(Background());
  auto [child, cancel_child] = WithCancel(ctx);
  const Error failure = Error::New("task failed");
  cancel(failure);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  EXPECT_TRUE(ctx.Cause().SameAs(failure));
  // The link to the parent copies its cause along with its error.
  EXPECT_TRUE(child.Cause().SameAs(failure));
  cancel_child();
}

TEST(Context, ValuesResolveThroughAncestors) {
  static const ContextKey<std::string> kKey;
  Context ctx = WithTypedValue(Background(), kKey, std::string("user"));
  auto [child, cancel] = WithCancel(ctx);
  // Stops the test on null, since the next line dereferences the pointer.
  ASSERT_NE(TypedValue(child, kKey), nullptr);
  EXPECT_EQ(*TypedValue(child, kKey), "user");
  EXPECT_EQ(TypedValue(Background(), kKey), nullptr);
  cancel();
}

TEST(Context, CancelGuardRunsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> calls{0};
  {
    CancelGuard guard(ctx, [&] { calls++; });
    // Callbacks run on the cancelling thread before c() returns, so the count is settled after the
    // join.
    std::thread t([c = cancel] { c(); });
    t.join();
    EXPECT_EQ(calls.load(), 1);
  }
  CancelGuard after(ctx, [&] { calls++; });  // already done: runs at once
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace platform
