#pragma once

// Rendering of trees as configuration text. Both forms write the members of
// every map sorted by name in byte order (capital letters before small ones).

#include <string>

#include "platform/config/tree.h"
#include "platform/errors/error.h"

namespace platform::config {

// JSON with `indent` spaces per level, members on lines of their own, no
// final line feed; `<`, `>` and `&` in texts are written as \u escapes.
// Fails for a float that JSON cannot express (NaN, infinities).
[[nodiscard]] Result<std::string> EncodeJSON(const Value& tree, int indent);

// YAML in block form, nested maps indented by two spaces, no final line
// feed. Texts that would read back as another type ("5672", "true", "") are
// double-quoted.
[[nodiscard]] Result<std::string> EncodeYAML(const Value& tree);

}  // namespace platform::config
