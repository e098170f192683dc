#pragma once

// The API descriptions the program carries, by instance name. The service's
// own Swagger 2.0 description is compiled in and registered under "swagger"
// before anything can read it; no other instance exists.

#include <optional>
#include <string_view>

namespace docs {

// The instance name of the service's own description.
inline constexpr std::string_view kInstanceName = "swagger";

// The description registered under instance_name, as JSON text that lives as
// long as the program; nullopt when nothing is registered under that name.
// Safe for concurrent use.
std::optional<std::string_view> ReadDoc(std::string_view instance_name);

}  // namespace docs
