#pragma once

// The system logger's local destinations: the rotating log file and
// standard output. Both take records of every level and write each record's
// line in one write.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/log/hook.h"
#include "platform/log/rotating_file.h"

namespace tools::logging::hooks {

// The largest size of the log file before it is rotated: 500 MiB.
inline constexpr std::int64_t kLogFileMaxSize = 500LL * 1024 * 1024;

// The settings of the service's log file at path: 500 MiB, 3 rotated files
// kept for at most 28 days, compressed, named in UTC.
platform::log::RotatingFileOptions LogFileOptions(std::string path);

// A destination writing to the rotating file made with options.
std::shared_ptr<platform::log::Hook> NewFileHook(platform::log::RotatingFileOptions options);

// A destination writing to standard output.
std::shared_ptr<platform::log::Hook> NewStdoutHook();

}  // namespace tools::logging::hooks
