#pragma once

// SystemLogger: the one process-wide logger every component writes through.
// It holds a base record (service name, version and instance id as fields,
// over a logger whose formatter chain adds userId, traceId and Datetime to
// each line) and replaces it as a whole when the logger is initialised. Each
// log call reads the current base record once; the record it derives is its
// own. Safe for concurrent use.
//
//   DefaultSystemLoggerInit(cfg.Log.Path, "r7-office", Level(cfg.Log.Lvl));
//   tools::logging::System().InfofWithCtx(ctx, "plugin-service registry {}", "success");
//   tools::logging::System().WithContext(ctx).WithError(err).Error("load failed");
//
// Formats use fmt syntax ("{}" where a printf-style logger takes "%v").

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/log/entry.h"
#include "platform/log/hook.h"
#include "platform/log/level.h"
#include "platform/log/line_writer.h"
#include "tools/logger.h"

namespace tools::rabbitmq {
class Connection;
}

namespace tools::logging::system_logger {

using platform::log::Entry;
using platform::log::Level;

class SystemLogger final : public tools::Logger {
 public:
  explicit SystemLogger(Entry base);
  SystemLogger(const SystemLogger&) = delete;
  SystemLogger& operator=(const SystemLogger&) = delete;

  // The current base record.
  std::shared_ptr<const Entry> Base() const { return base_.load(); }
  // Makes base the base record, in one swap: a record logged meanwhile uses
  // either the old or the new one.
  void Replace(Entry base);

  // Logging with a context: a record derived from the base record with ctx
  // attached (so its trace id and user apply), at the level of the name.
  // "f" forms format with fmt, "ln" forms join the operands with blanks.
#define R7_SYSTEM_LOGGER_CTX_F(Name, level)                                                       \
  template <class... A>                                                                           \
  void Name(const platform::Context& ctx, fmt::format_string<A...> format, const A&... a) const { \
    VLogWithCtx(ctx, level, format, fmt::make_format_args(a...));                                 \
  }
#define R7_SYSTEM_LOGGER_CTX_LN(Name, level)                               \
  template <class... A>                                                    \
  void Name(const platform::Context& ctx, const A&... a) const {           \
    VLogWithCtx(ctx, level, platform::log::internal::kJoined<A...>.View(), \
                fmt::make_format_args(a...));                              \
  }
  R7_SYSTEM_LOGGER_CTX_F(ErrorfWithCtx, Level::kError)
  R7_SYSTEM_LOGGER_CTX_LN(ErrorlnWithCtx, Level::kError)
  R7_SYSTEM_LOGGER_CTX_F(WarningfWithCtx, Level::kWarning)
  R7_SYSTEM_LOGGER_CTX_LN(WarninglnWithCtx, Level::kWarning)
  R7_SYSTEM_LOGGER_CTX_F(InfofWithCtx, Level::kInfo)
  R7_SYSTEM_LOGGER_CTX_LN(InfolnWithCtx, Level::kInfo)
  R7_SYSTEM_LOGGER_CTX_F(DebugfWithCtx, Level::kDebug)
  R7_SYSTEM_LOGGER_CTX_F(TracefWithCtx, Level::kTrace)
#undef R7_SYSTEM_LOGGER_CTX_F
#undef R7_SYSTEM_LOGGER_CTX_LN

  // The primitive of the logger contracts.
  void VLogWithCtx(const platform::Context& ctx, Level level, fmt::string_view format,
                   fmt::format_args args) const override;

  // Record operations on the base record, without context: plain, "f"
  // (formatted) and "ln" (joined) forms by level, and Log* with the level
  // first. Fatal* end the process with status 1; Panic* throw
  // platform::log::PanicError.
#define R7_SYSTEM_LOGGER_FORMS(Name)                                   \
  template <class... A>                                                \
  void Name(const A&... a) const {                                     \
    Base()->Name(a...);                                                \
  }                                                                    \
  template <class... A>                                                \
  void Name##f(fmt::format_string<A...> format, const A&... a) const { \
    Base()->Name##f(format, a...);                                     \
  }                                                                    \
  template <class... A>                                                \
  void Name##ln(const A&... a) const {                                 \
    Base()->Name##ln(a...);                                            \
  }
  R7_SYSTEM_LOGGER_FORMS(Panic)
  R7_SYSTEM_LOGGER_FORMS(Error)
  R7_SYSTEM_LOGGER_FORMS(Warn)
  R7_SYSTEM_LOGGER_FORMS(Warning)
  R7_SYSTEM_LOGGER_FORMS(Info)
  R7_SYSTEM_LOGGER_FORMS(Print)
  R7_SYSTEM_LOGGER_FORMS(Debug)
  R7_SYSTEM_LOGGER_FORMS(Trace)
#undef R7_SYSTEM_LOGGER_FORMS

  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const {
    Base()->Fatal(a...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> format, const A&... a) const {
    Base()->Fatalf(format, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    Base()->Fatalln(a...);
  }
  template <class... A>
  void Log(Level level, const A&... a) const {
    Base()->Log(level, a...);
  }
  template <class... A>
  void Logf(Level level, fmt::format_string<A...> format, const A&... a) const {
    Base()->Logf(level, format, a...);
  }
  template <class... A>
  void Logln(Level level, const A&... a) const {
    Base()->Logln(level, a...);
  }

  // Derivations: new records from a copy of the base record.
  Entry WithContext(platform::Context ctx) const { return Base()->WithContext(std::move(ctx)); }
  template <class T>
  Entry WithField(std::string key, const T& value) const {
    return Base()->WithField(std::move(key), value);
  }
  Entry WithFields(const platform::log::Fields& fields) const { return Base()->WithFields(fields); }
  Entry WithError(const platform::Error& err) const { return Base()->WithError(err); }
  Entry WithTime(Entry::TimePoint time) const { return Base()->WithTime(time); }
  Entry Dup() const { return *Base(); }

  // A writer whose every line is logged at info level (Writer) or at level.
  // The caller owns it; closing or destroying it logs an unterminated last
  // line.
  std::unique_ptr<platform::log::LineWriter> Writer() const { return WriterLevel(Level::kInfo); }
  std::unique_ptr<platform::log::LineWriter> WriterLevel(Level level) const;

  // The base record formatted.
  platform::Result<std::string> Bytes() const { return Dup().Bytes(); }
  platform::Result<std::string> String() const { return Bytes(); }
  // Callers are never reported.
  bool HasCaller() const { return false; }

 private:
  std::atomic<std::shared_ptr<const Entry>> base_;
};

// A base record over a new logger: threshold 4 (info), no caller reporting,
// output discarded, the formatter chain WithUserId -> WithTraceId ->
// WithDatetime -> text formatter (local "2006-01-02 15:04:05" time, keys
// "time", "logLevel", "message"), no destinations and no fields.
Entry New();

// Sets the threshold of the process-wide logger to level, replaces its
// destinations by hooks (called in list order), and returns a new base
// record: the current base fields with serviceName, serviceVersion and
// instanceID (decimal) set. Does not install the record.
Entry NewSystemLogger(std::string_view service_name, std::uint64_t instance_id,
                      std::string_view service_version, Level level,
                      const std::vector<std::shared_ptr<platform::log::Hook>>& hooks);

// Installs the local configuration: destinations [log file at log_path,
// standard output], instance id 0, the service version ("1.0.0" when none).
// Records logged before this call are lost.
void DefaultSystemLoggerInit(std::string_view log_path, std::string_view service_name, Level level);

// Installs the shipping configuration: destinations [log file at log_path,
// standard output, the broker (RabbitmqHook on a new log publisher over
// conn, routing key "logstash.<service_name>.system")], the given instance
// id and the service version. When the log publisher cannot be made, fails
// with "Fail to initialize logPublisher, error: <its error>" and leaves the
// logger as it was. From then on a log call returns once its line has been
// handed to the broker.
[[nodiscard]] platform::Error InitializeSystemLogger(std::string_view log_path,
                                                     std::string_view service_name, Level level,
                                                     std::shared_ptr<rabbitmq::Connection> conn,
                                                     std::uint64_t instance_id);

}  // namespace tools::logging::system_logger

namespace tools::logging {

// The process-wide system logger. It starts with the base record of New(),
// which has no destinations.
system_logger::SystemLogger& System();

}  // namespace tools::logging
