#pragma once

// The file formats of the configuration loader, named by file extension
// without the point: json, yaml, yml, toml, ini, properties, props, prop,
// env, dotenv, hcl and tfvars. Each parses into a tree (tree.h) whose top
// level is a map. Formats that only know texts (ini, properties, env) give
// text values, and a dotted key ("http.port") in them stands for a nested
// key; the decoder's lenient conversions turn the texts into numbers and
// booleans.

#include <string_view>

#include "platform/config/tree.h"
#include "platform/errors/error.h"

namespace platform::config {

// True for the names listed above (matched exactly, lower case).
bool IsSupportedFormat(std::string_view format);

// The error for a format that is not supported: Unsupported Config Type "txt".
Error UnsupportedConfigType(std::string_view format);

// Parses content written in format. Fails with UnsupportedConfigType for an
// unknown format and with an error whose text begins "While parsing config: "
// when content is not valid in its format or its top level is not a map.
// Parse errors give a position, never the text of the file, which may hold
// secrets.
[[nodiscard]] Result<Value> ParseConfig(std::string_view format, std::string_view content);

}  // namespace platform::config
