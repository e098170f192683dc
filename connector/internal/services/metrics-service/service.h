#pragma once

// The process metrics service: CPU and memory use of the service's own
// process. The CPU figure covers the time since the previous call by any
// caller; the sampler keeps that previous sample under its own lock, so
// the service is safe for concurrent use.

#include <memory>
#include <mutex>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/procstat/procstat.h"

namespace metrics_service {

struct Desc {
  double Cpu = 0;     // percent of one CPU since the previous sample
  double Memory = 0;  // resident memory in percent of total memory
};

class Service {
 public:
  // Samples the given process (the service's own by default); options
  // replace the statistics source in tests.
  explicit Service(int pid = 0, platform::procstat::Options options = {});

  // Measures CPU and memory. A failed measurement is logged and counts as 0;
  // only a sampler that cannot be created fails the call.
  platform::Result<Desc> DoStats(const platform::Context& ctx);

 private:
  const int pid_;
  const platform::procstat::Options options_;
  std::mutex mu_;
  std::unique_ptr<platform::procstat::ProcessSampler> self_process_info_;  // guarded by mu_
};

std::shared_ptr<Service> NewService();

}  // namespace metrics_service
