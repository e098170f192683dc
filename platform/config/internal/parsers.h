#pragma once

// One parser per file format family. Each returns the top-level map of the
// document, or an error describing where the content is invalid (without
// the "While parsing config" prefix, which formats.cpp adds).

#include <string>
#include <string_view>

#include "platform/config/tree.h"
#include "platform/errors/error.h"
#include "platform/strings/utf8.h"

namespace platform::config::internal {

Result<Value> ParseYAML(std::string_view content);
Result<Value> ParseTOML(std::string_view content);
Result<Value> ParseINI(std::string_view content);
Result<Value> ParseProperties(std::string_view content);
Result<Value> ParseDotenv(std::string_view content);
Result<Value> ParseHCL(std::string_view content);

// The typed value of a plain (unquoted) YAML scalar: null for "", "~" and
// the spellings of null; a boolean for the spellings of true and false; an
// integer for decimal digits without leading zeros; a float for decimal and
// exponent forms and .inf/.nan; otherwise the text itself. Texts such as
// "0123" stay texts, so that nothing is lost from a text field.
Value ResolvePlainScalar(std::string_view text);

// Appends the UTF-8 encoding of code point r (at most U+10FFFF) to out.
inline void AppendUtf8(std::string* out, char32_t r) { strings::AppendRune(*out, r); }

}  // namespace platform::config::internal
