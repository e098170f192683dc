/*
 * Tests the readers and the sampler, mostly on a made-up /proc tree whose files and clock the test
 * controls, so that percentages can be checked exactly. The fixture writes the files, a test
 * rewrites them or moves the clock, and the next measurement picks up the change because the files
 * are read anew on each call. A last test samples the running test process through the real /proc
 * and compares the result with the system's CPU clock.
 */
#include "platform/procstat/procstat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

namespace platform::procstat {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// A /proc tree in a temporary directory with one process, 77, and a clock
// the test moves by hand.
class FakeProc : public ::testing::Test {
 protected:
  FakeProc() {
    std::string tmpl = (fs::temp_directory_path() / "procstat-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the template is a writable string.
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "77");
    Write("meminfo", "MemTotal:        1000000 kB\nMemFree:          500000 kB\n");
    Write("77/statm", "5000 3000 200 10 0 900 0\n");
    SetStat(250, 50, 0);
  }
  ~FakeProc() override { fs::remove_all(root_); }

  void Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next read. An existing file is replaced.
    std::ofstream(root_ / name) << text;
  }

  // A stat record whose command name holds blanks and parentheses.
  void SetStat(int utime, int stime, int blkio) {
    std::string line = "77 (my (odd) proc) S";
    // The text above already holds fields 1 to 3, so numbering goes on from 4. Reaching 52
    // includes field 42, the block I/O delay; fields the code does not read are 0.
    for (int field = 4; field <= 52; ++field) {
      int v = 0;
      if (field == 14) v = utime;
      if (field == 15) v = stime;
      if (field == 22) v = 5555;
      if (field == 42) v = blkio;
      line += " " + std::to_string(v);
    }
    Write("77/stat", line + "\n");
  }

  Options Opts() {
    return Options{.proc_root = root_.string(),
                   .now = [this] { return now_; },
                   .num_cpu = 4,
                   .ticks_per_second = 100,
                   .page_size = 4096};
  }

  fs::path root_;
  steady_clock::time_point now_{};
};

TEST_F(FakeProc, CpuPercentCoversTheTimeSinceThePreviousSample) {
  auto [sampler, err] = NewProcess(77, Opts());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(sampler->start_ticks(), 5555u);

  auto first = sampler->Percent();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0);

  // 1 s of user time and 0.5 s of block I/O delay in 2 s of wall time.
  SetStat(350, 50, 50);
  now_ += std::chrono::seconds(2);
  auto busy = sampler->Percent();
  ASSERT_TRUE(busy);
  EXPECT_DOUBLE_EQ(*busy, 75);

  // The clock has not moved since the last sample, which would mean dividing by zero; 0 is
  // expected instead.
  auto same_instant = sampler->Percent();  // no time has passed
  ASSERT_TRUE(same_instant);
  EXPECT_EQ(*same_instant, 0);

  now_ += std::chrono::seconds(1);
  // A second has passed but the stat record is unchanged, so no CPU time was used.
  EXPECT_EQ(*sampler->Percent(), 0);
}

TEST_F(FakeProc, MemoryPercentHasSinglePrecisionDigits) {
  auto [sampler, err] = NewProcess(77, Opts());
  ASSERT_FALSE(err);
  auto mem = sampler->MemoryPercent();
  ASSERT_TRUE(mem) << mem.error().Text();
  // 3000 pages of 4096 bytes of 1000000 KiB is 1.2 %, as a 32-bit float.
  EXPECT_EQ(static_cast<double>(*mem), 1.2000000476837158);
}

TEST_F(FakeProc, MissingOrMalformedStatisticsFail) {
  auto [gone, err] = NewProcess(99999, Opts());
  ASSERT_TRUE(err);
  ASSERT_NE(gone, nullptr);
  EXPECT_FALSE(gone->Percent());
  // meminfo is readable here; it is the missing statm of the process that makes this fail.
  EXPECT_FALSE(gone->MemoryPercent());

  auto [sampler, ok] = NewProcess(77, Opts());
  // ok holds the Error, so false means that creation succeeded.
  ASSERT_FALSE(ok);
  ASSERT_TRUE(sampler->Percent());
  // Only four fields follow the command name, so field 14, the user time, is out of reach.
  Write("77/stat", "77 (cut) S 1 2 3\n");
  EXPECT_FALSE(sampler->Percent());
  Write("meminfo", "MemFree: 1 kB\n");
  EXPECT_FALSE(sampler->MemoryPercent());
}

// CPU time of all threads of this process, taken from a clock rather than from /proc, to give the
// last test an independent reference.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(ProcessSampler, BusyThreadOfThisProcessCounts) {
  auto [sampler, err] = NewProcess(::getpid());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GT(sampler->start_ticks(), 0u);
  ASSERT_EQ(*sampler->Percent(), 0);

  const double cpu_before = ProcessCpuSeconds();
  const auto wall_before = steady_clock::now();
  std::thread busy([] {
    // Spin until this thread has used one second of CPU (or ten of wall time).
    const auto give_up = steady_clock::now() + std::chrono::seconds(10);
    timespec ts{};
    std::atomic<std::uint64_t> spins = 0;
    do {
      // Many additions per clock check keep the thread mostly in its own loop instead of in clock
      // calls.
      for (int i = 0; i < 100000; ++i) spins.fetch_add(1, std::memory_order_relaxed);
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    } while (ts.tv_sec < 1 && steady_clock::now() < give_up);
  });
  // Joined before sampling so that the whole burst falls within the measured interval; the process
  // total keeps the time of threads that have ended.
  busy.join();
  auto percent = sampler->Percent();
  const double wall = std::chrono::duration<double>(steady_clock::now() - wall_before).count();
  const double expected = (ProcessCpuSeconds() - cpu_before) / wall * 100;

  ASSERT_TRUE(percent) << percent.error().Text();
  RecordProperty("cpu_percent", std::to_string(*percent));
  // The margin of 10 points allows for the coarse ticks of /proc and for the two clocks being read
  // at slightly different moments.
  EXPECT_NEAR(*percent, expected, 10);
  EXPECT_GT(expected, 10);  // the thread did run

  auto mem = sampler->MemoryPercent();
  ASSERT_TRUE(mem);
  EXPECT_GT(*mem, 0);
  EXPECT_LE(*mem, 100);
}

}  // namespace
}  // namespace platform::procstat
