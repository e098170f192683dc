/*
 * Supplies variable lookups as callables, backed by the process environment or by a fixed map.
 */
#include "platform/trace/env.h"

#include <cstdlib>

namespace platform::trace {

LookupEnv ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

LookupEnv EnvFromMap(std::map<std::string, std::string, std::less<>> vars) {
  // The closure owns the map, so the lookup can outlive this call.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace platform::trace
