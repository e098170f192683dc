#pragma once

// CPU and memory statistics of a process from the Linux /proc file system,
// and a sampler that turns them into the percentages the service reports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/errors/error.h"

namespace platform::procstat {

// Where the statistics come from; the defaults read this machine.
struct Options {
  std::string proc_root = "/proc";
  // The clock that times CPU samples; default std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Logical CPUs the process may use; 0 means ask the system.
  int num_cpu = 0;
  // Clock ticks per second and page size; 0 means ask the system.
  long ticks_per_second = 0;
  long page_size = 0;
};

// CPU time a process has used, in seconds.
struct CpuTimes {
  double user = 0;
  double system = 0;
  double iowait = 0;  // the aggregated block I/O delay
  double Total() const { return user + system + iowait; }
};

// The process's CPU times from <proc_root>/<pid>/stat.
Result<CpuTimes> ReadCpuTimes(const Options& options, int pid);
// The process's resident set size in bytes, from <proc_root>/<pid>/statm.
Result<std::uint64_t> ReadResidentBytes(const Options& options, int pid);
// The machine's total physical memory in bytes (MemTotal of <proc_root>/meminfo).
Result<std::uint64_t> ReadTotalMemory(const Options& options);
// The number of logical CPUs this process may run on.
int NumCpu();

class ProcessSampler;

struct NewProcessResult {
  std::unique_ptr<ProcessSampler> sampler;  // never null
  Error err;  // the process does not exist or its statistics cannot be read
};

// Creates the sampler of process pid: checks that the process exists and
// notes its start time. The sampler is returned even when that fails; its
// measurements then fail as well.
NewProcessResult NewProcess(int pid, Options options = {});

// Samples the CPU and memory use of one process. Safe for concurrent use:
// each CPU measurement reads, computes and replaces the previous sample under
// one lock, so consecutive measurements cover consecutive intervals.
class ProcessSampler final {
 public:
  ProcessSampler(int pid, Options options);
  ProcessSampler(const ProcessSampler&) = delete;
  ProcessSampler& operator=(const ProcessSampler&) = delete;

  int pid() const { return pid_; }
  // The start time of the process in clock ticks after boot; 0 when unknown.
  std::uint64_t start_ticks() const { return start_ticks_; }

  // CPU use since the previous measurement in percent of one CPU (100 is one
  // CPU fully busy; several busy CPUs give more), without waiting. The first
  // measurement gives 0. Fails when the statistics cannot be read; the
  // previous sample is then kept.
  Result<double> Percent();

  // Resident memory in percent of the machine's total memory, computed in
  // single precision.
  Result<float> MemoryPercent() const;

 private:
  friend NewProcessResult NewProcess(int pid, Options options);

  const int pid_;
  const Options options_;
  std::uint64_t start_ticks_ = 0;

  std::mutex mu_;
  // Guarded by mu_: the previous CPU sample.
  std::optional<std::pair<double, std::chrono::steady_clock::time_point>> last_;
};

}  // namespace platform::procstat
