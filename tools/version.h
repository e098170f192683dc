#pragma once

// The service version: a process-wide text set once at start and read-only
// afterwards. Readers get "1.0.0" while it is empty.

#include <string>

namespace tools {

// Sets the version. Called once, at start, before other tasks exist.
void SetVersion(std::string version);

// The version, or "1.0.0" when none was set.
const std::string& Version();

}  // namespace tools
