#pragma once

// Environment lookup for the configuration loader. The lookup is a seam:
// the loader takes any function of this shape, the process environment by
// default.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::config {

// The value of the named variable when it is set (also when it is set to
// the empty text), nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Looks the variable up in the process environment. Not safe while another
// thread changes the environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// The variable that sets key: the prefix, "_" and the key, upper-cased, with
// every "." replaced by "_" ("vantorix_plugin_r7", "http.port" →
// "VANTORIX_PLUGIN_R7_HTTP_PORT"). Without a prefix, the key alone.
std::string EnvName(std::string_view prefix, std::string_view key);

}  // namespace platform::config
