#pragma once

#include <string_view>

namespace platform::http {

// The reason phrase of a status code ("OK", "Not Found"), "" when unknown.
std::string_view StatusText(int status);

}  // namespace platform::http
