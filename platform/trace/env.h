#pragma once

// Access to environment variables behind a seam, so that tests can give the
// tracer its standard variables without touching the process environment.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::trace {

// The value of an environment variable, or nothing when it is not set.
using LookupEnv = std::function<std::optional<std::string>(std::string_view name)>;

// Looks variables up in the process environment.
LookupEnv ProcessEnv();

// Looks variables up in vars (for tests and fixed set-ups).
LookupEnv EnvFromMap(std::map<std::string, std::string, std::less<>> vars);

}  // namespace platform::trace
