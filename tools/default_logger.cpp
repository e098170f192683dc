/*
 * Builds each record as one complete line of key=value pairs and writes it to standard error under
 * a single lock. DefaultLog filters by level, FormatDefaultLine joins time, level and message
 * through AppendPair, and fatal takes the same path before it ends the process.
 */
#include "tools/default_logger.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/strings/ascii.h"
#include "platform/strings/quote.h"

namespace tools {
namespace {

std::string_view LevelName(DefaultLevel level) {
  switch (level) {
    case DefaultLevel::kFatal: return "fatal";
    case DefaultLevel::kError: return "error";
    case DefaultLevel::kWarning: return "warning";
    case DefaultLevel::kInfo: return "info";
    case DefaultLevel::kDebug: return "debug";
  }
  return "unknown";
}

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (char c : text) {
    const bool plain = platform::strings::IsAlnum(c) ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendPair(std::string* line, std::string_view key, std::string_view value) {
  if (!line->empty()) *line += ' ';
  *line += key;
  *line += '=';
  *line += NeedsQuoting(value) ? platform::strings::Quote(value) : std::string(value);
}

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec);
  // Seconds east of UTC. The sign is taken off before dividing, so -12600 becomes 210 minutes and
  // then "-03:30", without a second minus in the minutes.
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long abs_minutes = (offset < 0 ? -offset : offset) / 60;
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60);
}

}  // namespace

std::string FormatDefaultLine(std::chrono::system_clock::time_point t, DefaultLevel level,
                              std::string_view message) {
  std::string line;
  AppendPair(&line, "time", Rfc3339Local(t));
  AppendPair(&line, "level", LevelName(level));
  AppendPair(&line, "msg", message);
  line += '\n';
  return line;
}

void DefaultLog(DefaultLevel level, std::string_view message) {
  // Level numbers grow with detail, so anything above info is dropped before a line is built.
  if (level > DefaultLevel::kInfo) return;
  const std::string line = FormatDefaultLine(std::chrono::system_clock::now(), level, message);
  // Shared by all callers, so lines from different threads do not mix; formatting stays outside
  // the lock.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void defaultLogger::fatal(std::string_view message) {
  DefaultLog(DefaultLevel::kFatal, message);
  // exit runs static destructors but does not unwind the stack, so the callers' local objects are
  // not destroyed.
  std::exit(1);
}

}  // namespace tools
