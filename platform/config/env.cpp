/*
 * Copies a variable out of the process environment and turns a dotted key into a variable name.
 */
#include "platform/config/env.h"

#include <cstdlib>

namespace platform::config {

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string EnvName(std::string_view prefix, std::string_view key) {
  std::string name;
  if (!prefix.empty()) {
    name.append(prefix);
    name += '_';
  }
  name.append(key);
  // The pass also covers the prefix; characters such as `-` and digits stay as they are.
  for (char& c : name) {
    if (c == '.') {
      c = '_';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return name;
}

}  // namespace platform::config
