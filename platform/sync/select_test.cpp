#include "platform/sync/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Select, TakesTheReadyCaseOnly) {
  Channel<int> a(1);
  Channel<std::string> b(1);
  ASSERT_TRUE(b.Send(Background(), "x").Ok());
  std::optional<int> va = 42;  // left as it was when not chosen
  std::optional<std::string> vb;
  auto which = Select(Background(), Recv(a, va), Recv(b, vb));
  ASSERT_TRUE(which.has_value());
  EXPECT_EQ(*which, 1u);
  EXPECT_EQ(vb, "x");
  EXPECT_EQ(va, 42);
}

TEST(Select, FirstReadyCaseInArgumentOrderTakesOneValue) {
  Channel<int> a(1), b(1);
  ASSERT_TRUE(a.Send(Background(), 1).Ok());
  ASSERT_TRUE(b.Send(Background(), 2).Ok());
  std::optional<int> va, vb;
  EXPECT_EQ(*Select(Background(), Recv(a, va), Recv(b, vb)), 0u);
  EXPECT_EQ(va, 1);
  EXPECT_FALSE(vb.has_value());
  EXPECT_EQ(b.TryReceive(), 2);  // still there
}

// The shape of a load: the task sends its failure on a rendezvous error
// queue and only then closes the data queue. A reader that waited on data
// alone would wait forever; the select takes the error.
TEST(Select, ErrorBeforeDataCloseDoesNotDeadlock) {
  Channel<int> data;
  Channel<Error> errors;
  const Error boom = Error::New("boom");
  std::thread task([&] {
    EXPECT_TRUE(errors.Send(Background(), boom).Ok());
    data.Close();
    errors.Close();
  });
  std::optional<int> chunk;
  std::optional<Error> failure;
  auto which = Select(Background(), Recv(data, chunk), Recv(errors, failure));
  task.join();
  ASSERT_TRUE(which.has_value());
  EXPECT_EQ(*which, 1u);
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->SameAs(boom));
}

TEST(Select, ClosedChannelIsReadyWithEmptySlotAndNullChannelNever) {
  Channel<int> closed;
  closed.Close();
  std::optional<int> v = 5, never;
  auto which = Select(Background(), Recv<int>(nullptr, never), Recv(closed, v));
  ASSERT_TRUE(which.has_value());
  EXPECT_EQ(*which, 1u);
  EXPECT_FALSE(v.has_value());
}

TEST(Select, ContextEndWakesAWaitingSelect) {
  Channel<int> a;
  auto [ctx, cancel] = WithCancel(Background());
  std::optional<int> v;
  std::thread canceller([c = cancel] { c(); });
  auto which = Select(ctx, Recv(a, v));
  canceller.join();
  ASSERT_FALSE(which.has_value());
  EXPECT_TRUE(Is(which.error(), ErrCanceled));
}

TEST(Select, DoneContextWinsOverReadyValue) {
  Channel<int> a(1);
  ASSERT_TRUE(a.Send(Background(), 1).Ok());
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  std::optional<int> v;
  auto which = Select(ctx, Recv(a, v));
  ASSERT_FALSE(which.has_value());
  EXPECT_TRUE(Is(which.error(), ErrCanceled));
  EXPECT_EQ(a.TryReceive(), 1);  // not taken
}

TEST(Select, DeadlineEndsTheWaitWithoutTouchingTheContext) {
  Channel<int> a;
  auto [ctx, cancel] = WithCancel(Background());
  std::optional<int> v;
  auto which = SelectUntil(ctx, Clock::now() + 10ms, Recv(a, v));
  ASSERT_FALSE(which.has_value());
  EXPECT_TRUE(Is(which.error(), ErrSelectTimeout));
  EXPECT_FALSE(ctx.Done());
  // A deadline already passed still takes a ready value.
  Channel<int> b(1);
  ASSERT_TRUE(b.Send(Background(), 3).Ok());
  EXPECT_EQ(*SelectUntil(ctx, Clock::now() - 1s, Recv(b, v)), 0u);
  EXPECT_EQ(v, 3);
  cancel();
}

TEST(Select, RendezvousSenderIsReleasedByTheSelect) {
  Channel<int> a;
  std::thread sender([&] { EXPECT_TRUE(a.Send(Background(), 9).Ok()); });
  std::optional<int> v;
  EXPECT_EQ(*Select(Background(), Recv(a, v)), 0u);
  sender.join();  // returns only because the select took the value
  EXPECT_EQ(v, 9);
}

// Many senders on two channels, many selecting receivers: every value is
// delivered exactly once and nobody is left waiting.
TEST(Select, ConcurrentSelectsShareValuesExactlyOnce) {
  constexpr int kPerSender = 500;
  Channel<int> a, b(4);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 1; i <= kPerSender; ++i) {
        EXPECT_TRUE((s == 0 ? a : b).Send(Background(), i).Ok());
      }
    });
  }
  auto [ctx, cancel] = WithCancel(Background());
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, c = ctx] {
      while (true) {
        std::optional<int> va, vb;
        auto which = Select(c, Recv(a, va), Recv(b, vb));
        if (!which) return;
        sum += *which == 0 ? *va : *vb;
        if (++count == 2 * kPerSender) cancel();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count.load(), 2 * kPerSender);
  EXPECT_EQ(sum.load(), 2L * kPerSender * (kPerSender + 1) / 2);
}

}  // namespace
}  // namespace platform
