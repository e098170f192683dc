#pragma once

// One parser per file format family. Each returns the top-level map of the
// document, or an error describing where the content is invalid (without
// the "While parsing config" prefix, which formats.cpp adds).

#include <string>
#include <string_view>

#include "platform/config/tree.h"
#include "platform/errors/error.h"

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
inline void AppendUtf8(std::string* out, char32_t r) {
  if (r < 0x80) {
    *out += static_cast<char>(r);
    return;
  }
  const int tail = r < 0x800 ? 1 : r < 0x10000 ? 2 : 3;
  static constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
  *out += static_cast<char>(kLead[tail] | (r >> (6 * tail)));
  for (int k = tail - 1; k >= 0; --k) *out += static_cast<char>(0x80 | ((r >> (6 * k)) & 0x3F));
}

}  // namespace platform::config::internal
