#pragma once

// The standard process metrics of a Linux process, read from /proc at each
// scrape: process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes and process_start_time_seconds. A figure
// that cannot be read is left out of the scrape rather than failing it.
// Safe for concurrent use.

#include <memory>
#include <string>

#include "platform/metrics/collector.h"

namespace platform::metrics {

struct ProcessCollectorOpts {
  int pid = 0;  // 0: this process
  std::string proc_root = "/proc";
};

std::shared_ptr<Collector> NewProcessCollector(ProcessCollectorOpts opts = {});

// What the C++ runtime of this process can tell at each scrape: its thread
// count (cxx_threads), the heap of the C allocator (cxx_heap_alloc_bytes in
// use, cxx_heap_free_bytes held but free, cxx_heap_sys_bytes obtained from
// the system) and the peak resident size (cxx_resident_peak_bytes). There is
// no garbage collector, so there are no collector pauses to report. Safe for
// concurrent use.
std::shared_ptr<Collector> NewRuntimeCollector(std::string proc_root = "/proc");

}  // namespace platform::metrics
