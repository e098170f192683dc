#include "connector/internal/services/metrics-service/service.h"

#include <unistd.h>

#include "tools/logging/system-logger/system_logger.h"

namespace metrics_service {

Service::Service(int pid, platform::procstat::Options options)
    : pid_(pid > 0 ? pid : static_cast<int>(::getpid())), options_(std::move(options)) {
  auto created = platform::procstat::NewProcess(pid_, options_);
  if (created.err) {
    tools::logging::System().Errorf("metrics_service NewService NewProcess failed: {}", created.err);
  }
  // Kept even when creation failed: its measurements then fail and count as 0.
  self_process_info_ = std::move(created.sampler);
}

platform::Result<Desc> Service::DoStats(const platform::Context& ctx) {
  platform::procstat::ProcessSampler* sampler;
  {
    std::lock_guard lock(mu_);
    if (!self_process_info_) {
      auto created = platform::procstat::NewProcess(pid_, options_);
      self_process_info_ = std::move(created.sampler);
      if (created.err) {
        return platform::Fail(
            platform::Wrap(created.err, "metrics_service Service DoStats NewProcess failed"));
      }
    }
    sampler = self_process_info_.get();
  }
  Desc desc;
  // Measurements do not take the request's context: a cancelled request must
  // not cut a sample short and leave the interval skewed.
  if (auto cpu = sampler->Percent()) {
    desc.Cpu = *cpu;
  } else {
    tools::logging::System().ErrorfWithCtx(
        ctx, "metrics_service Service DoStats selfProcessInfo.Percent failed: {}", cpu.error());
  }
  if (auto mem = sampler->MemoryPercent()) {
    desc.Memory = static_cast<double>(*mem);
  } else {
    tools::logging::System().ErrorfWithCtx(
        ctx, "metrics_service Service DoStats selfProcessInfo.MemoryPercent failed: {}", mem.error());
  }
  return desc;
}

std::shared_ptr<Service> NewService() { return std::make_shared<Service>(); }

}  // namespace metrics_service
