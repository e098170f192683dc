#pragma once

#include <chrono>
#include <string>

namespace platform {

// Writes a duration as a number with a unit, the way operators read them in
// logs: "0s", "250ns", "1.5µs", "1.5ms", "10s", "1m30s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace platform
