#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sync/channel.h"
#include "platform/sync/task_group.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Channel, RendezvousSendWaitsForReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(Background(), 7).Ok());
    sent = true;
  });
  // Send cannot have returned: nothing has been received yet.
  EXPECT_FALSE(sent.load());
  auto v = ch.Receive(Background());
  sender.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 7);
  EXPECT_TRUE(sent.load());
}

TEST(Channel, CancelledSendWithdrawsValue) {
  Channel<int> ch;
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  Error err = ch.Send(ctx, 1);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  EXPECT_FALSE(ch.TryReceive().has_value());
  cancel();
}

TEST(Channel, BufferedThenClosedDrains) {
  Channel<std::string> ch(2);
  ASSERT_TRUE(ch.Send(Background(), "a").Ok());
  ASSERT_TRUE(ch.Send(Background(), "b").Ok());
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(Is(ch.Send(ctx, "c"), ErrDeadlineExceeded));  // full
  ch.Close();
  EXPECT_TRUE(Is(ch.Send(Background(), "d"), ErrChannelClosed));
  EXPECT_EQ(**ch.Receive(Background()), "a");
  EXPECT_EQ(**ch.Receive(Background()), "b");
  auto end = ch.Receive(Background());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  cancel();
}

TEST(Channel, ReceiveEndsWithContext) {
  Channel<int> ch;
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before or during the wait: the outcome is the same.
  std::thread t([c = cancel] { c(); });
  auto r = ch.Receive(ctx);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST(TaskGroup, FirstErrorCancelsContextWithCause) {
  TaskGroup group(Background());
  const Error boom = Error::New("boom");
  std::atomic<bool> saw_cancel{false};
  group.Go([&](const Context& ctx) {
    ctx.Wait();
    saw_cancel = true;
    return Error();
  });
  group.Go([&](const Context&) { return boom; });
  Error first;
  ASSERT_TRUE(group.WaitFor(5s, &first));
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_TRUE(first.SameAs(boom));
  EXPECT_TRUE(group.context().Cause().SameAs(boom));
}

}  // namespace
}  // namespace platform
