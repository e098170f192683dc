/*
 * Turns text files under a proc root, and the C allocator's own statistics, into metric families.
 * Both collectors hold only paths fixed at construction, so every Collect call reads the figures
 * afresh and changes no member. File text goes from ReadFile through a small parser that gives
 * nullopt when the line or number is absent, and Gauge appends a one-sample family for each figure
 * found. A missing figure is skipped, and Collect still reports success.
 */
#include "platform/metrics/process_collector.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

namespace platform::metrics {
namespace {

// A path that cannot be opened gives nullopt, an empty file an empty string. The stream is drained
// to its end because files in /proc commonly report a size of 0.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads the number at the start of s and ignores what follows it. Empty text gives nullopt, and so
// do leading blanks, which from_chars does not skip.
std::optional<double> ParseNumber(std::string_view s) {
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

// The fields of a stat line after the command name in parentheses, which
// may itself hold blanks and parentheses.
std::vector<std::string_view> StatFields(std::string_view stat) {
  std::vector<std::string_view> out;
  // Searching from the end finds the parenthesis that closes the name: "42 (my (odd) cmd) S 1"
  // leaves " S 1", so index 0 is the state.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return out;
  std::string_view rest = stat.substr(close + 1);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    // i equals j only when blanks ran to the end, so the final newline adds no empty field. The
    // stored views point into the caller's text, which must outlive them.
    if (j > i) out.push_back(rest.substr(i, j - i));
    i = j;
  }
  return out;
}

// The soft limit of the /proc/<pid>/limits line that starts with name;
// "unlimited" gives the largest 64-bit value, as the kernel means it.
std::optional<double> SoftLimit(const std::string& limits, std::string_view name) {
  std::size_t pos = limits.find(name);
  if (pos == std::string::npos) return std::nullopt;
  // The columns are padded with blanks: after "Max open files" the loop skips to the soft limit,
  // and the next blank ends it before the hard limit.
  std::size_t i = pos + name.size();
  while (i < limits.size() && limits[i] == ' ') ++i;
  std::size_t j = limits.find(' ', i);
  std::string_view value(limits.data() + i, (j == std::string::npos ? limits.size() : j) - i);
  if (value == "unlimited") return static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  return ParseNumber(value);
}

// The value of a "Key:   value kB" line of /proc/<pid>/status, in bytes
// when it has the kB unit.
std::optional<double> StatusValue(const std::string& status, std::string_view key) {
  std::size_t pos = status.find(std::string(key) + ":");
  if (pos == std::string::npos) return std::nullopt;
  std::size_t i = pos + key.size() + 1;
  while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
  std::size_t j = i;
  while (j < status.size() && status[j] >= '0' && status[j] <= '9') ++j;
  auto v = ParseNumber(std::string_view(status.data() + i, j - i));
  // j is at most status.size(), as compare requires. 2048 kB becomes 2097152, while a thread count
  // has no unit and stays as it is.
  if (v && status.compare(j, 3, " kB") == 0) *v *= 1024;
  return v;
}

void Gauge(std::vector<MetricFamily>& out, std::string name, std::string help, double v,
           MetricType type = MetricType::kGauge) {
  MetricFamily f{.name = std::move(name), .help = std::move(help), .type = type, .metrics = {}};
  f.metrics.push_back(Metric{.value = v});
  out.push_back(std::move(f));
}

class ProcessCollector final : public Collector {
 public:
  explicit ProcessCollector(ProcessCollectorOpts opts)
      : dir_(opts.proc_root + "/" + (opts.pid == 0 ? std::string("self") : std::to_string(opts.pid))),
        proc_root_(std::move(opts.proc_root)) {}

  std::vector<std::string> Describe() const override {
    return {"process_cpu_seconds_total", "process_open_fds",
            "process_max_fds", "process_virtual_memory_bytes",
            "process_virtual_memory_max_bytes", "process_resident_memory_bytes",
            "process_start_time_seconds"};
  }

  Error Collect(std::vector<MetricFamily>& out) const override {
    // The kernel counts CPU and start times in clock ticks and rss in pages. At 100 ticks a
    // second, utime 250 and stime 150 make 4 seconds.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (auto stat = ReadFile(dir_ + "/stat")) {
      auto f = StatFields(*stat);
      // Fields from the state on: utime 11, stime 12, starttime 19, vsize 20, rss 21.
      if (f.size() > 21) {
        auto utime = ParseNumber(f[11]), stime = ParseNumber(f[12]);
        auto start = ParseNumber(f[19]), vsize = ParseNumber(f[20]), rss = ParseNumber(f[21]);
        if (utime && stime) {
          Gauge(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                (*utime + *stime) / ticks, MetricType::kCounter);
        }
        if (vsize) Gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", *vsize);
        if (rss) Gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", *rss * page);
        // starttime counts from boot, so it needs the system's boot time to become an epoch time:
        // 1700000000 plus 1000 ticks at 100 a second is 1700000010.
        if (auto boot = BootTime(); boot && start) {
          Gauge(out, "process_start_time_seconds",
                "Start time of the process since unix epoch in seconds.", *boot + *start / ticks);
        }
      }
    }
    if (auto fds = OpenFds()) Gauge(out, "process_open_fds", "Number of open file descriptors.", *fds);
    if (auto limits = ReadFile(dir_ + "/limits")) {
      if (auto v = SoftLimit(*limits, "Max open files")) {
        Gauge(out, "process_max_fds", "Maximum number of open file descriptors.", *v);
      }
      if (auto v = SoftLimit(*limits, "Max address space")) {
        Gauge(out, "process_virtual_memory_max_bytes",
              "Maximum amount of virtual memory available in bytes.", *v);
      }
    }
    return {};
  }

 private:
  std::optional<double> BootTime() const {
    auto stat = ReadFile(proc_root_ + "/stat");
    if (!stat) return std::nullopt;
    std::size_t pos = stat->find("\nbtime ");
    if (pos == std::string::npos) return std::nullopt;
    // Without a closing newline end is npos, and the length stays so large after the subtraction
    // that substr cuts it to the end of the text.
    std::size_t end = stat->find('\n', pos + 7);
    return ParseNumber(std::string_view(*stat).substr(pos + 7, end - pos - 7));
  }

  // Each entry of the fd directory is one descriptor, and the test on the leading dot skips "."
  // and "..". A directory that cannot be opened gives nullopt, not a count of 0.
  std::optional<double> OpenFds() const {
    DIR* d = opendir((dir_ + "/fd").c_str());
    if (!d) return std::nullopt;
    double n = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    // Counting our own descriptors includes the one open on the directory.
    return dir_.ends_with("/self") ? n - 1 : n;
  }

  // Must stay declared before proc_root_: members are initialised in this order, and the
  // initialiser of proc_root_ moves away the string that dir_ is built from.
  const std::string dir_;
  const std::string proc_root_;
};

class RuntimeCollector final : public Collector {
 public:
  explicit RuntimeCollector(std::string proc_root) : status_path_(std::move(proc_root) + "/self/status") {}

  std::vector<std::string> Describe() const override {
    return {"cxx_threads", "cxx_heap_alloc_bytes", "cxx_heap_free_bytes", "cxx_heap_sys_bytes",
            "cxx_resident_peak_bytes"};
  }

  Error Collect(std::vector<MetricFamily>& out) const override {
    // hblkhd counts blocks mapped separately with mmap, outside arena. Such blocks are in use for
    // as long as they exist, so they are added to the allocated and system figures but not to the
    // free one.
    const struct mallinfo2 mi = mallinfo2();
    Gauge(out, "cxx_heap_alloc_bytes", "Bytes of heap memory in use, from the C allocator.",
          static_cast<double>(mi.uordblks + mi.hblkhd));
    Gauge(out, "cxx_heap_free_bytes", "Bytes of heap memory the C allocator holds free for reuse.",
          static_cast<double>(mi.fordblks));
    Gauge(out, "cxx_heap_sys_bytes", "Bytes of heap memory the C allocator obtained from the system.",
          static_cast<double>(mi.arena + mi.hblkhd));
    if (auto status = ReadFile(status_path_)) {
      if (auto v = StatusValue(*status, "Threads")) {
        Gauge(out, "cxx_threads", "Number of OS threads created.", *v);
      }
      if (auto v = StatusValue(*status, "VmHWM")) {
        Gauge(out, "cxx_resident_peak_bytes", "Peak resident memory size in bytes.", *v);
      }
    }
    return {};
  }

 private:
  const std::string status_path_;
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector(ProcessCollectorOpts opts) {
  return std::make_shared<ProcessCollector>(std::move(opts));
}

std::shared_ptr<Collector> NewRuntimeCollector(std::string proc_root) {
  return std::make_shared<RuntimeCollector>(std::move(proc_root));
}

}  // namespace platform::metrics
