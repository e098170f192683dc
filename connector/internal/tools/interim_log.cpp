/*
 * Formats each message as one line with time, level and quoted text, and writes it to standard
 * output. Info, Error and Fatal all go through Line; their context argument is not used.
 */
#include "connector/internal/tools/interim_log.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace interim_log {
namespace {

void Line(std::string_view level, std::string_view message) {
  static std::mutex mu;
  std::time_t t = std::time(nullptr);
  std::tm tm;
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string quoted;
  for (char c : message) {
    // Escaping keeps a message on one line and inside its quotes: a"b is written as a\"b.
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    quoted += c;
  }
  // Only the write and flush need the lock, as the text is built in locals.
  std::lock_guard lock(mu);
  fmt::print(stdout, "time=\"{}\" logLevel={} message=\"{}\"\n", when, level, quoted);
  std::fflush(stdout);
}

}  // namespace

void Info(const platform::Context&, std::string_view message) { Line("info", message); }
void Error(const platform::Context&, std::string_view message) { Line("error", message); }
// Line flushes before it returns, so the message is out before the process exits.
void Fatal(const platform::Context&, std::string_view message) {
  Line("fatal", message);
  std::exit(1);
}

}  // namespace interim_log
