#pragma once

// Entry: a log record, and the builder of records. An Entry holds its logger,
// fields, an optional context and an optional time; deriving (WithField,
// WithContext, ...) copies it. Logging through an Entry makes a private copy
// of it with the level, message and time, passes that copy to the logger's
// hooks and writes it to the logger's output. An Entry is a value: not
// thread-safe itself, but copies may be used from any task.
//
//   entry.WithContext(ctx).WithField("file", name).Errorf("open failed: {}", err);

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/log/level.h"
#include "platform/log/message.h"

namespace platform::log {

class Logger;

// Fields of a record, by key in byte order.
using Fields = std::map<std::string, std::string, std::less<>>;

// The text of a field value: text as it is, errors as their text, other
// values in their fmt default form (numbers in decimal, true/false).
template <class T>
std::string FieldText(const T& value) {
  if constexpr (internal::kIsText<T>) {
    return std::string(std::string_view(value));
  } else {
    return fmt::format("{}", value);
  }
}

class Entry {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // A record of logger with no fields. logger must not be null.
  explicit Entry(std::shared_ptr<Logger> logger);

  // Derivations: a copy with one thing added or replaced.
  Entry WithContext(Context ctx) const;
  template <class T>
  Entry WithField(std::string key, const T& value) const {
    Entry e = *this;
    e.data.insert_or_assign(std::move(key), FieldText(value));
    return e;
  }
  Entry WithFields(const Fields& fields) const;
  // Adds the field "error" with err's text.
  Entry WithError(const platform::Error& err) const;
  Entry WithTime(TimePoint time) const;
  Entry Dup() const { return *this; }

  // Logs at level a message made by fmt from format and args, when the
  // logger lets level through; the message is built only then. A panic-level
  // record then throws PanicError. Every logging operation ends here.
  void Logv(Level level, fmt::string_view format, fmt::format_args args) const;

  // Logging by level and form (see message.h). Fatal* end the process with
  // status 1 after logging; Panic* throw PanicError after logging.
  template <class... A>
  void Log(Level level, const A&... a) const {
    Logv(level, internal::kPlain<A...>.View(), fmt::make_format_args(a...));
  }
  template <class... A>
  void Logf(Level level, fmt::format_string<A...> format, const A&... a) const {
    Logv(level, format, fmt::make_format_args(a...));
  }
  template <class... A>
  void Logln(Level level, const A&... a) const {
    Logv(level, internal::kJoined<A...>.View(), fmt::make_format_args(a...));
  }

#define PLATFORM_LOG_LEVEL_FORMS(Name, level)                          \
  template <class... A>                                                \
  void Name(const A&... a) const {                                     \
    Log(level, a...);                                                  \
  }                                                                    \
  template <class... A>                                                \
  void Name##f(fmt::format_string<A...> format, const A&... a) const { \
    Logv(level, format, fmt::make_format_args(a...));                  \
  }                                                                    \
  template <class... A>                                                \
  void Name##ln(const A&... a) const {                                 \
    Logln(level, a...);                                                \
  }
  PLATFORM_LOG_LEVEL_FORMS(Panic, Level::kPanic)
  PLATFORM_LOG_LEVEL_FORMS(Error, Level::kError)
  PLATFORM_LOG_LEVEL_FORMS(Warn, Level::kWarning)
  PLATFORM_LOG_LEVEL_FORMS(Warning, Level::kWarning)
  PLATFORM_LOG_LEVEL_FORMS(Info, Level::kInfo)
  PLATFORM_LOG_LEVEL_FORMS(Print, Level::kInfo)
  PLATFORM_LOG_LEVEL_FORMS(Debug, Level::kDebug)
  PLATFORM_LOG_LEVEL_FORMS(Trace, Level::kTrace)
#undef PLATFORM_LOG_LEVEL_FORMS

  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const {
    Log(Level::kFatal, a...);
    exitFatal();
  }
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> format, const A&... a) const {
    Logv(Level::kFatal, format, fmt::make_format_args(a...));
    exitFatal();
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    Logln(Level::kFatal, a...);
    exitFatal();
  }

  // This record formatted by its logger's formatter. While the record is
  // being logged, the text is made once and every destination shares it:
  // Line hands out that one text, Bytes a copy of it.
  Result<std::shared_ptr<const std::string>> Line();
  Result<std::string> Bytes();
  Result<std::string> String() { return Bytes(); }
  // Callers are never reported.
  bool HasCaller() const { return false; }

  Logger& logger() const { return *logger_; }

  // The record. Formatters and hooks read these and may add fields.
  Fields data;
  std::optional<Context> context;
  std::optional<TimePoint> time;
  Level level = Level::kPanic;
  std::string message;

 private:
  [[noreturn]] void exitFatal() const;
  void log(Level level, std::string message) const;

  std::shared_ptr<Logger> logger_;
  // Set only on the private copy that log() hands to the destinations.
  bool memoize_ = false;
  std::shared_ptr<const std::string> line_;
};

// Thrown by panic-level logging; carries the record that was logged.
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(Entry entry) : std::runtime_error(entry.message), entry_(std::move(entry)) {}
  const Entry& entry() const { return entry_; }

 private:
  Entry entry_;
};

}  // namespace platform::log
