#pragma once

// The process's plain default logger: where the toolkit writes before the
// system logger exists (the configuration loader) or where a component was
// given no logger. Each record is one line on standard error:
//
//   time="2025-03-14T09:26:53+03:00" level=info msg="Using config file: /etc/app.json"
//
// the time in RFC 3339 form in the local time zone with its offset ("Z" for
// UTC), then the level name and the message. A value is written as it is when
// it is not empty and consists only of ASCII letters, digits and `-._/@^+`,
// otherwise quoted with escapes. Records above info level (debug) are
// dropped. Safe for concurrent use: each line is written whole.

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.h"

namespace tools {

enum class DefaultLevel {
  kFatal = 1,    // written, then the process exits with status 1
  kError = 2,    // a failure
  kWarning = 3,  // something odd the process goes on with
  kInfo = 4,     // progress
  kDebug = 5,    // detail; below the threshold, never written
};

// The line (with its final line feed) for a record logged at time t.
std::string FormatDefaultLine(std::chrono::system_clock::time_point t, DefaultLevel level,
                              std::string_view message);

// Writes the record to standard error, stamped with the current time, when
// its level is at most info.
void DefaultLog(DefaultLevel level, std::string_view message);

// Logging operations over the default logger. Stateless; copies are free.
class defaultLogger final {
 public:
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    DefaultLog(DefaultLevel::kError, fmt::format(format, std::forward<Args>(args)...));
  }

  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    DefaultLog(DefaultLevel::kInfo, fmt::format(format, std::forward<Args>(args)...));
  }

  // The context carries nothing that the plain line shows.
  template <class... Args>
  void InfofWithCtx(const platform::Context& /*ctx*/, fmt::format_string<Args...> format,
                    Args&&... args) const {
    DefaultLog(DefaultLevel::kInfo, fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes the record, then ends the process with exit status 1.
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) const {
    fatal(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  [[noreturn]] static void fatal(std::string_view message);
};

}  // namespace tools
