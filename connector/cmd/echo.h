#pragma once

#include <string>

namespace cmd {

// Prints the environment prefix, the default configuration path and the
// effective configuration in format ("env", "yaml", anything else JSON).
void Echo(const std::string& format);

}  // namespace cmd
