/*
 * Holds compile-time values only: the configuration path, the environment prefix, the service's
 * names and the default port and log path.
 */
#pragma once

// Build constants of the R7-Office connector.

#include <cstdint>
#include <string_view>

namespace config {

inline constexpr std::string_view DefaultConfigPath = "/etc/vantorix/platform/plugins/r7/config.json";
// Lower case here, while the variables themselves are upper case, as in
// VANTORIX_PLUGIN_R7_HTTP_PORT.
inline constexpr std::string_view EnvPrefix = "vantorix_plugin_r7";
inline constexpr std::string_view ServiceName = "r7-office";
inline constexpr std::string_view ServiceDisplayName = "R7-office";
inline constexpr std::string_view ServiceModuleType = "plugin_api";
inline constexpr std::string_view ConnectorKey = "r7";
inline constexpr std::uint32_t DefaultHTTPPort = 6066;
inline constexpr std::string_view DefaultLogPath = "/tmp/platform/r7-office.log";

}  // namespace config
