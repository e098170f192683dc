#pragma once

// The broker package's logger contract and its two stock loggers.
//
// A rabbitmq::Logger offers the six operations the broker code logs with
// (ErrorfWithCtx, InfofWithCtx, InfolnWithCtx, TracefWithCtx,
// WarningfWithCtx, WarninglnWithCtx) over the toolkit's one primitive,
// VLogWithCtx, so any tools::Logger (the system logger among them) serves
// through LoggerOf. "f" forms format with fmt ("{}"), "ln" forms join the
// operands with single blanks.

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/log/level.h"
#include "platform/log/message.h"
#include "tools/logger.h"

namespace tools::rabbitmq {

class Logger : public tools::Logger {
 public:
#define R7_RABBITMQ_LOGGER_F(Name, level)                                                         \
  template <class... A>                                                                           \
  void Name(const platform::Context& ctx, fmt::format_string<A...> format, const A&... a) const { \
    VLogWithCtx(ctx, level, format, fmt::make_format_args(a...));                                 \
  }
#define R7_RABBITMQ_LOGGER_LN(Name, level)                                 \
  template <class... A>                                                    \
  void Name(const platform::Context& ctx, const A&... a) const {           \
    VLogWithCtx(ctx, level, platform::log::internal::kJoined<A...>.View(), \
                fmt::make_format_args(a...));                              \
  }
  R7_RABBITMQ_LOGGER_F(ErrorfWithCtx, platform::log::Level::kError)
  R7_RABBITMQ_LOGGER_F(InfofWithCtx, platform::log::Level::kInfo)
  R7_RABBITMQ_LOGGER_LN(InfolnWithCtx, platform::log::Level::kInfo)
  R7_RABBITMQ_LOGGER_F(TracefWithCtx, platform::log::Level::kTrace)
  R7_RABBITMQ_LOGGER_F(WarningfWithCtx, platform::log::Level::kWarning)
  R7_RABBITMQ_LOGGER_LN(WarninglnWithCtx, platform::log::Level::kWarning)
#undef R7_RABBITMQ_LOGGER_F
#undef R7_RABBITMQ_LOGGER_LN
};

// Logs through the structured logger's default instance (standard error,
// threshold info), like the toolkit's fallback logger. Stateless.
class DefaultLogger final : public Logger {
 public:
  void VLogWithCtx(const platform::Context& ctx, platform::log::Level level,
                   fmt::string_view format, fmt::format_args args) const override;
};

// Discards everything. Stateless.
class nopLogger final : public Logger {
 public:
  void VLogWithCtx(const platform::Context&, platform::log::Level, fmt::string_view,
                   fmt::format_args) const override {}
};

// A broker logger that hands every record to logger (for example the system
// logger). Null gives null.
std::shared_ptr<const Logger> LoggerOf(std::shared_ptr<const tools::Logger> logger);

// The subject of the record a successful publication logs.
struct LogParams {
  std::string ExchangeName;
  std::string Key;
};

// How a broker component logs: Logger may be null (the component then falls
// back as its constructor says), Formatter may be empty (then a publication
// is logged as "{exchange key}").
struct LoggerConfig {
  std::shared_ptr<const tools::rabbitmq::Logger> Logger;
  std::function<std::string(const LogParams&)> Formatter;
};

}  // namespace tools::rabbitmq
