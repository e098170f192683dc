#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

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

// A receiver may take everything that is ready at once: values in order, at
// most as many as asked for, and a sender blocked on the full buffer (or on
// a rendezvous) goes on once its value is taken.
TEST(Channel, TryReceiveSomeTakesWhatIsReadyInOrder) {
  Channel<int> buffered(3);
  std::vector<int> got;
  EXPECT_EQ(buffered.TryReceiveSome(got, 10), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(buffered.Send(Background(), i).Ok());
  std::thread blocked([&] { EXPECT_TRUE(buffered.Send(Background(), 3).Ok()); });
  EXPECT_EQ(buffered.TryReceiveSome(got, 2), 2u);
  blocked.join();  // room was made: the fourth value is in
  EXPECT_EQ(buffered.Len(), 2u);
  EXPECT_EQ(buffered.TryReceiveSome(got, 10), 2u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));

  Channel<int> rendezvous;
  std::thread sender([&] { EXPECT_TRUE(rendezvous.Send(Background(), 7).Ok()); });
  while (rendezvous.Len() == 0) std::this_thread::sleep_for(1ms);
  got.clear();
  EXPECT_EQ(rendezvous.TryReceiveSome(got, 10), 1u);
  sender.join();  // its value was taken
  EXPECT_EQ(got, std::vector<int>{7});
}

// A queue that stays partly full while thousands of values pass keeps their
// order (its storage is reused and compacted under way).
TEST(Channel, LongRunOfAPartlyFullBufferKeepsOrder) {
  Channel<std::string> ch(200);
  int next_in = 0, next_out = 0;
  for (int round = 0; round < 100; ++round) {
    while (ch.Len() < 150) ASSERT_TRUE(ch.Send(Background(), std::to_string(next_in++)).Ok());
    for (int i = 0; i < 100 + round % 7; ++i) {
      auto v = ch.TryReceive();
      ASSERT_TRUE(v.has_value());
      ASSERT_EQ(*v, std::to_string(next_out++));
    }
  }
  std::vector<std::string> rest;
  ch.TryReceiveSome(rest, 1000);
  for (const std::string& v : rest) ASSERT_EQ(v, std::to_string(next_out++));
  EXPECT_EQ(next_out, next_in);
}

TEST(TaskGroup, FirstErrorCancelsContextWithCause) {
  TaskGroup group(Background());
  const Error boom = Error::New("boom");
  std::atomic<bool> saw_cancel{false};
  ASSERT_TRUE(group
                  .Go([&](const Context& ctx) {
                    ctx.Wait();
                    saw_cancel = true;
                    return Error();
                  })
                  .Ok());
  ASSERT_TRUE(group.Go([&](const Context&) { return boom; }).Ok());
  Error first;
  ASSERT_TRUE(group.WaitFor(5s, &first));
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_TRUE(first.SameAs(boom));
  EXPECT_TRUE(group.context().Cause().SameAs(boom));
}

TEST(TaskGroup, EscapingExceptionBecomesTheTaskError) {
  struct Case {
    const char* name;
    std::function<Error(const Context&)> task;
    std::string what;
  };
  const Case cases[] = {
      {"library error", [](const Context&) -> Error { throw std::runtime_error("bad input"); },
       "bad input"},
      {"allocation", [](const Context&) -> Error { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"not an exception", [](const Context&) -> Error { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroup group(Background());
    ASSERT_TRUE(group.Go(c.task).Ok());
    Error err = group.Wait();
    const Panic* panic = As<Panic>(err);
    ASSERT_NE(panic, nullptr);
    EXPECT_EQ(panic->what, c.what);
    EXPECT_EQ(err.Text(), "panic: " + c.what);
    EXPECT_TRUE(group.context().Cause().SameAs(err));
  }
}

// Tasks use state that lives only as long as the group. The destructor must
// end them and wait, never leave them running on freed memory (the address
// sanitizer build catches a task that outlives the scope).
TEST(TaskGroup, DestructorCancelsAndWaitsForRunningTasks) {
  auto mu = std::make_unique<std::mutex>();  // freed right after the group
  std::vector<int> written;
  std::optional<TaskGroup> group(std::in_place, Background());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group
                    ->Go([&, i](const Context& ctx) {
                      ctx.Wait();
                      std::lock_guard lock(*mu);
                      written.push_back(i);
                      return Error();
                    })
                    .Ok());
  }
  // Not one task can have returned: the context is live until the destructor.
  EXPECT_FALSE(group->WaitFor(0ms));
  group.reset();
  mu.reset();
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<int>{0, 1, 2, 3}));
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A task per request must not cost a thread per request: a thread whose task
// has returned takes the next one, a few wait idle, and none stay once the
// group has been idle for its idle time.
TEST(TaskGroup, ThreadsAreReusedAndEndWhenIdle) {
  std::atomic<int> started{0};
  TaskGroup group(
      Background(),
      [&](std::function<void()> body) {
        ++started;
        return std::thread(std::move(body));
      },
      300ms);
  const int before = ThreadCount();
  auto note = [](const Context&) { return Error(); };
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(group.Go(note).Ok());
    ASSERT_TRUE(group.Wait().Ok());
  }
  // Wait returns as the task is uncounted, a moment before its thread goes
  // idle: another thread may step in now and then (more often on a loaded
  // machine), but not one per task, and at most the idle ones stay.
  EXPECT_LE(started.load(), 10);
  EXPECT_LE(ThreadCount(), before + static_cast<int>(TaskGroup::kMaxIdleThreads) + 1);

  // Ten tasks at once: ten threads, of which at most four stay.
  Channel<int> release;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(group.Go([&](const Context& ctx) {
                       (void)release.Receive(ctx);
                       return Error();
                     })
                    .Ok());
  }
  EXPECT_GE(ThreadCount(), before + 10);
  release.Close();
  ASSERT_TRUE(group.Wait().Ok());
  std::this_thread::sleep_for(50ms);  // the threads go idle or end
  ASSERT_TRUE(group.Go(note).Ok());   // joins those that ended
  ASSERT_TRUE(group.Wait().Ok());
  EXPECT_LE(ThreadCount(), before + static_cast<int>(TaskGroup::kMaxIdleThreads) + 1);

  // Past the idle time every thread has ended; the next task joins them.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(group.Go(note).Ok());
  ASSERT_TRUE(group.Wait().Ok());
  EXPECT_LE(ThreadCount(), before + 1);
}

// A thread that cannot be created is the caller's error, not a task that
// never ends: nothing waits for it, and the group goes on working.
TEST(TaskGroup, FailedThreadStartIsReportedAndNotWaitedFor) {
  std::atomic<int> refusals{1};
  TaskGroup group(Background(), [&](std::function<void()> body) {
    if (refusals.fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread creation");
    }
    return std::thread(std::move(body));
  });
  std::atomic<bool> ran{false};
  Error err = group.Go([&](const Context&) {
    ran = true;
    return Error();
  });
  ASSERT_FALSE(err.Ok());
  EXPECT_TRUE(err.Text().starts_with("sync TaskGroup Go failed: thread creation")) << err.Text();
  // Returns at once: the refused task was never counted.
  EXPECT_TRUE(group.WaitFor(0ms));
  EXPECT_TRUE(group.Wait().Ok());
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(group.context().Done());  // a refusal is not a task failure

  ASSERT_TRUE(group.Go([&](const Context&) {
                     ran = true;
                     return Error();
                   })
                  .Ok());
  EXPECT_TRUE(group.Wait().Ok());
  EXPECT_TRUE(ran.load());
}

TEST(TaskGroup, CancelThenWaitBoundedByContext) {
  TaskGroup group(Background());
  Channel<int> release;
  // One task that ignores the group's context until released.
  ASSERT_TRUE(group.Go([&](const Context&) {
                     (void)release.Receive(Background());
                     return Error();
                   })
                  .Ok());
  group.Cancel();
  EXPECT_TRUE(group.context().Done());
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  const auto start = Clock::now();
  Error err = group.Wait(ctx);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Text();
  EXPECT_LT(Clock::now() - start, 5s);
  cancel();
  ASSERT_TRUE(release.Send(Background(), 1).Ok());
  EXPECT_TRUE(group.Wait(Background()).Ok());
}

}  // namespace
}  // namespace platform
