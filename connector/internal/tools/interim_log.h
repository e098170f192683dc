#pragma once

// A minimal line logger on standard output, used until the system logger is
// wired in. Safe for concurrent use.

#include <string_view>

#include "platform/context/context.h"

namespace interim_log {

void Info(const platform::Context& ctx, std::string_view message);
void Error(const platform::Context& ctx, std::string_view message);
void Fatal(const platform::Context& ctx, std::string_view message);  // exits with status 1

}  // namespace interim_log
