#pragma once

// The toolkit's logger contract for code that announces what it does (retry
// loops), and the fallback logger used where a component was given none.
//
// Every logger contract of the toolkit is served by one primitive,
// VLogWithCtx: the front-end operations (InfofWithCtx, ...) are templates
// that pass the level, the format and the type-erased operands to it, so a
// logger implements the primitive once and satisfies every contract that
// declares it. Formats use fmt syntax ("{}").

#include <fmt/format.h>

#include "platform/context/context.h"
#include "platform/log/level.h"

namespace tools {

class Logger {
 public:
  virtual ~Logger() = default;

  // Logs at info level, with ctx attached.
  template <class... A>
  void InfofWithCtx(const platform::Context& ctx, fmt::format_string<A...> format,
                    const A&... a) const {
    VLogWithCtx(ctx, platform::log::Level::kInfo, format, fmt::make_format_args(a...));
  }

  // Logs at level, with ctx attached, the message fmt makes of format and
  // args; the message is only built when the logger lets level through.
  // Safe to call from any task.
  virtual void VLogWithCtx(const platform::Context& ctx, platform::log::Level level,
                           fmt::string_view format, fmt::format_args args) const = 0;
};

// The fallback logger: logs through the structured logger's default
// instance (standard error, threshold info) with the context attached, for
// components that were given no logger. Stateless.
class FallbackLogger final : public Logger {
 public:
  void VLogWithCtx(const platform::Context& ctx, platform::log::Level level,
                   fmt::string_view format, fmt::format_args args) const override;
};

}  // namespace tools
