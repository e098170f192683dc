/*
 * Checks the back-off as arithmetic and in real time. The curve, the conversion of the maximum
 * timeout and the duration text are tested without sleeping; the other tests run BackoffRetry with
 * a live, a cancelled or a soon-expiring context. Announcements to RecordingLogger may arrive on
 * another thread, so the tests collect them through WaitFor, which shares one mutex and condition
 * variable with the writer.
 */
#include "tools/backoff.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tools {
namespace {

using namespace std::chrono_literals;

// Keeps every announced message; Block() makes announcements wait until
// Release(), like a logger stuck shipping to an unreachable broker.
class RecordingLogger final : public Logger {
 public:
  // One condition variable serves both directions: a blocked announcement waits here for Release,
  // and WaitFor waits for the notification at the end. Waiting gives up the mutex, so Release can
  // still get in.
  void VLogWithCtx(const platform::Context&, platform::log::Level level, fmt::string_view format,
                   fmt::format_args args) const override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !blocked_; });
    messages_.push_back(fmt::vformat(format, args));
    levels_.push_back(level);
    cv_.notify_all();
  }
  void Block() {
    std::lock_guard lock(mu_);
    blocked_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  // Waits (at most 5 s) for n messages and returns those seen.
  std::vector<std::string> WaitFor(std::size_t n) const {
    std::unique_lock lock(mu_);
    // The time limit turns a lost announcement into a failed comparison instead of a hang; the
    // list returned then has fewer than n entries.
    cv_.wait_for(lock, 5s, [&] { return messages_.size() >= n; });
    return messages_;
  }
  std::vector<platform::log::Level> levels() const {
    std::lock_guard lock(mu_);
    return levels_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::string> messages_;
  mutable std::vector<platform::log::Level> levels_;
  bool blocked_ = false;
};

// The wait, in seconds, of wait number k (1-based) by the published table.
int TableWait15(int k) {
  if (k <= 10) return 1;
  if (k <= 12) return 2;
  // Wait 16 follows 15 earlier ones, the curve's midpoint: 15 / 2 + 1 = 8.5, truncated to 8, which
  // is mid[16 - 13].
  static const int mid[] = {3, 5, 6, 8, 10, 11, 13, 14, 14};  // waits 13..21
  if (k <= 21) return mid[k - 13];
  if (k <= 89) return 15;
  // From wait 90 on the exponential is at most e^(-0.5 * (89 - 15)) = e^-37, too small to change 1
  // in a double, so the sum is exactly 16; just before that, truncation still gives 15.
  return 16;
}
int TableWait5(int k) {
  if (k <= 13) return 1;
  static const int mid[] = {2, 2, 3, 4, 4, 5, 5, 5};  // waits 14..21
  if (k <= 21) return mid[k - 14];
  if (k <= 89) return 5;
  return 6;
}

TEST(Backoff, WaitsFollowTheCurveWithoutSleeping) {
  sigmoidBackoff b15(15), b5(5), b0(0);
  std::int64_t first22 = 0;
  for (int k = 1; k <= 200; ++k) {
    double n = k - 1;
    ASSERT_EQ(b15.Delay(n).count(), TableWait15(k)) << "wait " << k << " of 15 s";
    ASSERT_EQ(b5.Delay(n).count(), TableWait5(k)) << "wait " << k << " of 5 s";
    ASSERT_EQ(b0.Delay(n).count(), 1) << "wait " << k << " of 0 s";
    if (k <= 22) first22 += b15.Delay(n).count();
  }
  // Waits 1 to 10 give 10, waits 11 and 12 give 4, waits 13 to 21 give 84 and wait 22 gives 15.
  EXPECT_EQ(first22, 113);
}

TEST(Backoff, MaxTimeoutKeepsFractionsOfASecond) {
  auto b = NewBackoff(1500ms);
  // The cast relies on NewBackoff building a sigmoidBackoff; 1.5 shows that the milliseconds are
  // not cut to whole seconds.
  EXPECT_DOUBLE_EQ(static_cast<sigmoidBackoff&>(*b).maxTimeout(), 1.5);
  auto ns = NewBackoff(std::chrono::nanoseconds(2'000'000'001));
  EXPECT_DOUBLE_EQ(static_cast<sigmoidBackoff&>(*ns).maxTimeout(), 2.000000001);
}

TEST(Backoff, DurationText) {
  struct Case {
    int seconds;
    const char* text;
  } cases[] = {{0, "0s"}, {1, "1s"}, {15, "15s"}, {59, "59s"}, {60, "1m0s"}, {65, "1m5s"},
               {3600, "1h0m0s"}, {3605, "1h0m5s"}, {7322, "2h2m2s"}};
  for (const Case& c : cases) EXPECT_EQ(DurationText(std::chrono::seconds(c.seconds)), c.text);
}

TEST(Backoff, FirstWaitLastsOneSecondAndIsAnnounced) {
  auto logger = std::make_shared<RecordingLogger>();
  auto b = NewBackoff(15s, {BackoffWithLogger(logger)});
  auto start = platform::Clock::now();
  EXPECT_FALSE(b->BackoffRetry(platform::Background()));
  auto took = platform::Clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(logger->WaitFor(1), std::vector<std::string>{"Retrying in 1s\n"});
  // The level is stored under the same lock as the message, so once WaitFor has seen the message
  // its level is there too.
  EXPECT_EQ(logger->levels(), std::vector{platform::log::Level::kInfo});
  EXPECT_EQ(static_cast<sigmoidBackoff&>(*b).attempts(), 1);
}

// An announcer has each text before BackoffRetry returns, on the caller's
// thread: its owner knows the announcement is done when the wait is.
TEST(Backoff, AnnouncerHasTheTextOnTheCallersThread) {
  std::vector<std::string> texts;
  const std::thread::id caller = std::this_thread::get_id();
  auto b = NewBackoff(15s, {BackoffWithAnnouncer([&](const platform::Context&, std::string text) {
                              EXPECT_EQ(std::this_thread::get_id(), caller);
                              texts.push_back(std::move(text));
                            })});
  auto [done, cancel] = platform::WithCancel(platform::Background());
  cancel();
  EXPECT_TRUE(b->BackoffRetry(done));
  EXPECT_EQ(texts, std::vector<std::string>{"Retrying in 1s\n"});
}

TEST(Backoff, DoneContextEndsTheWaitAndStillCounts) {
  auto logger = std::make_shared<RecordingLogger>();
  logger->Block();  // the wait must not depend on the announcement
  auto b = NewBackoff(15s, {BackoffWithLogger(logger)});

  auto [done, cancel] = platform::WithCancel(platform::Background());
  cancel();
  auto start = platform::Clock::now();
  platform::Error err = b->BackoffRetry(done);
  EXPECT_EQ(err.Text(), "tools sigmoidBackoff BackoffRetry Done failed: context canceled");
  EXPECT_LT(platform::Clock::now() - start, 200ms);
  EXPECT_EQ(static_cast<sigmoidBackoff&>(*b).attempts(), 1);

  auto [soon, cancel_soon] = platform::WithTimeout(platform::Background(), 100ms);
  start = platform::Clock::now();
  // The second delay is still one second, so a return between 90 and 600 ms points to the 100 ms
  // deadline.
  err = b->BackoffRetry(soon);
  auto took = platform::Clock::now() - start;
  EXPECT_TRUE(platform::Is(err, platform::ErrDeadlineExceeded));
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 600ms);
  EXPECT_EQ(static_cast<sigmoidBackoff&>(*b).attempts(), 2);
  cancel_soon();

  // Both announcements are held until here; without this call WaitFor would give up after 5 s with
  // an empty list.
  logger->Release();
  EXPECT_EQ(logger->WaitFor(2).size(), 2u);
}

}  // namespace
}  // namespace tools
