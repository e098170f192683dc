/*
 * Brings toolkit loggers under the broker package's contract by passing level, format and
 * arguments on unrendered, so the receiving logger does the formatting. DefaultLogger asks for the
 * fallback logger on each call and holds no state.
 */
#include "tools/rabbitmq/logger.h"

#include <utility>

namespace tools::rabbitmq {
namespace {

class forwardingLogger final : public Logger {
 public:
  explicit forwardingLogger(std::shared_ptr<const tools::Logger> target)
      : target_(std::move(target)) {}
  void VLogWithCtx(const platform::Context& ctx, platform::log::Level level,
                   fmt::string_view format, fmt::format_args args) const override {
    target_->VLogWithCtx(ctx, level, format, args);
  }

 private:
  // Shared ownership keeps the target alive as long as the adapter.
  const std::shared_ptr<const tools::Logger> target_;
};

}  // namespace

void DefaultLogger::VLogWithCtx(const platform::Context& ctx, platform::log::Level level,
                                fmt::string_view format, fmt::format_args args) const {
  tools::FallbackLogger().VLogWithCtx(ctx, level, format, args);
}

std::shared_ptr<const Logger> LoggerOf(std::shared_ptr<const tools::Logger> logger) {
  if (!logger) return nullptr;
  // A logger that already meets the contract, such as a DefaultLogger, comes back as the same
  // object, which avoids a needless layer of forwarding.
  if (auto same = std::dynamic_pointer_cast<const Logger>(logger)) return same;
  return std::make_shared<forwardingLogger>(std::move(logger));
}

}  // namespace tools::rabbitmq
