/*
 * Ships a record's formatted line to the broker and keeps records about that shipping from being
 * shipped in turn. Fire tests the context for a mark, formats the record, then publishes under a
 * context that has the mark set.
 */
#include "tools/logging/hooks/logstash_system_hook.h"

#include <fmt/format.h>

namespace tools::logging::hooks {
namespace {

// The mark's key, "log.context.logs.disable": only its presence counts.
struct contextKey {
  const char* name = "log.context.logs.disable";
};
const platform::ContextKey<contextKey> kLogsDisable;

}  // namespace

platform::Context WithoutShipping(const platform::Context& ctx) {
  return platform::WithTypedValue(ctx, kLogsDisable, contextKey{});
}

bool ShippingSuppressed(const platform::Context& ctx) {
  // The stored value is never read; a non-null pointer is enough.
  return platform::TypedValue(ctx, kLogsDisable) != nullptr;
}

// For example, "r7-office" gives "logstash.r7-office.system".
std::string LogsRoutingKey(std::string_view service_name) {
  return fmt::format("logstash.{}.system", service_name);
}

std::vector<platform::log::Level> RabbitmqHook::Levels() const {
  return {platform::log::kAllLevels.begin(), platform::log::kAllLevels.end()};
}

platform::Error RabbitmqHook::Fire(platform::log::Entry& entry) {
  // A suppressed record counts as success, so the empty error is returned before any formatting is
  // done.
  if (entry.context && ShippingSuppressed(*entry.context)) return {};
  auto line = entry.Bytes();
  if (!line) return platform::Wrap(line.error(), "logs RabbitmqHook Fire Format failed");
  // Without the mark, a record logged by the publisher with this context would come back to Fire
  // and be published again, without end. The record's own context is kept underneath when it has
  // one.
  platform::Context ctx =
      WithoutShipping(entry.context ? *entry.context : platform::Background());
  platform::amqp::Publishing msg;
  msg.body = std::move(*line);
  // Wrap is applied to a successful result as well, so it has to pass an empty error through as
  // empty.
  return platform::Wrap(logsPublisher_->Publish(ctx, key_, false, false, msg),
                        "logs RabbitmqHook Fire Publish failed");
}

}  // namespace tools::logging::hooks
