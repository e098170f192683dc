#pragma once

#include <string>

namespace cmd {

// The echo command: writes to standard output the line "ENV prefix: <prefix> "
// (with a blank at its end), the line "Default config path: <path>", and the
// effective configuration rendered by config::Get().Marshal(format) ("env",
// "yaml", anything else JSON) followed by one line feed. The broker password
// is masked. Call after config::Initialize.
void Echo(const std::string& format);

}  // namespace cmd
