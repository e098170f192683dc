#pragma once

// Log levels, from the most to the least severe. A logger's threshold is a
// level number: a record is written when its level number is at most the
// threshold, so a threshold above 6 lets every record through.

#include <array>
#include <cstdint>
#include <string_view>

namespace platform::log {

enum class Level : std::uint32_t {
  kPanic = 0,    // logged, then the operation is aborted with PanicError
  kFatal = 1,    // logged, then the process ends with status 1
  kError = 2,    // a failure
  kWarning = 3,  // something unexpected that did not fail
  kInfo = 4,     // progress
  kDebug = 5,    // detail for developers
  kTrace = 6,    // finer detail still
};

inline constexpr std::array<Level, 7> kAllLevels = {Level::kPanic,   Level::kFatal, Level::kError,
                                                    Level::kWarning, Level::kInfo,  Level::kDebug,
                                                    Level::kTrace};

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown"
// for other numbers.
std::string_view LevelName(Level level);

}  // namespace platform::log
