/*
 * Checks the collectors against a hand-written proc tree with known numbers, against the live
 * /proc of the test process, and against an empty directory. Values runs one collection and
 * flattens it to a map from family name to first sample, which the tests then compare.
 */
#include "platform/metrics/process_collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/config/testing/temp_dir.h"
#include "platform/testing/sanitizer.h"

namespace platform::metrics {
namespace {

// A family without metrics makes at(0) throw. Callers index the result with [], so a figure that
// was left out reads as 0 and fails the checks that want a positive value.
std::map<std::string, double> Values(const Collector& c) {
  std::vector<MetricFamily> out;
  EXPECT_FALSE(c.Collect(out));
  std::map<std::string, double> values;
  for (const auto& f : out) values[f.name] = f.metrics.at(0).value;
  return values;
}

void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(ProcessCollector, ReadsAFixedProcTree) {
  platform::config::testing::TempDir dir;
  const std::filesystem::path root = dir.path();
  // The command name holds blanks and a parenthesis, as it may.
  WriteFile(root / "42/stat",
            "42 (my (odd) cmd) S 1 42 42 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 7 0 1000 "
            "123456789 2500 18446744073709551615\n");
  WriteFile(root / "42/limits",
            "Limit                     Soft Limit           Hard Limit           Units     \n"
            "Max open files            1024                 1048576              files     \n"
            "Max address space         unlimited            unlimited            bytes     \n");
  std::filesystem::create_directories(root / "42/fd");
  // Three empty files stand for three descriptors. The directory is named 42 and not self, so
  // nothing is subtracted and the expected count is 3.
  for (const char* fd : {"0", "1", "2"}) WriteFile(root / "42/fd" / fd, "");
  // btime must not be on the first line, because the collector searches for it with a newline in
  // front.
  WriteFile(root / "stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
  auto v = Values(*NewProcessCollector({.pid = 42, .proc_root = root.string()}));
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_DOUBLE_EQ(v["process_cpu_seconds_total"], 400 / ticks);
  EXPECT_EQ(v["process_virtual_memory_bytes"], 123456789);
  EXPECT_EQ(v["process_resident_memory_bytes"], 2500.0 * sysconf(_SC_PAGESIZE));
  EXPECT_DOUBLE_EQ(v["process_start_time_seconds"], 1700000000 + 1000 / ticks);
  EXPECT_EQ(v["process_open_fds"], 3);
  EXPECT_EQ(v["process_max_fds"], 1024);
  // A double cannot hold 2^64 - 1, so the expected value and the collected one both round to 2^64
  // and compare equal.
  EXPECT_EQ(v["process_virtual_memory_max_bytes"], 18446744073709551615.0);
}

TEST(ProcessCollector, ThisProcessAndItsRuntime) {
  auto v = Values(*NewProcessCollector());
  EXPECT_EQ(v.size(), 7u);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The second of slack allows for btime being in whole seconds. The lower bound assumes that the
  // test process started within the last day, and also catches a missing figure, which would read
  // as 0.
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  EXPECT_GT(v["process_start_time_seconds"], now - 24 * 3600);
  EXPECT_GT(v["process_resident_memory_bytes"], 0);
  // Expects at least standard input, output and error to be open.
  EXPECT_GE(v["process_open_fds"], 3);

  auto r = Values(*NewRuntimeCollector());
  EXPECT_GE(r["cxx_threads"], 1);
#if !R7_ASAN
  // AddressSanitizer replaces the C allocator, whose statistics then stay 0.
  EXPECT_GT(r["cxx_heap_sys_bytes"], 0);
#endif
  EXPECT_GT(r["cxx_resident_peak_bytes"], 0);
}

// With no directory for pid 7 every read fails, yet Values still requires Collect to succeed, so
// the result is an empty map and not an error.
TEST(ProcessCollector, MissingFilesLeaveFiguresOut) {
  platform::config::testing::TempDir dir;
  EXPECT_TRUE(Values(*NewProcessCollector({.pid = 7, .proc_root = dir.path()})).empty());
}

}  // namespace
}  // namespace platform::metrics
