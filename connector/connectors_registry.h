#pragma once

// The connector registry compiled into the program: a JSON object from
// connector keys to {"version": ..., "port": ...}.

#include <string_view>

namespace connector {

// The registry document as it was embedded at build time.
std::string_view ConnectorsJSON();

}  // namespace connector
