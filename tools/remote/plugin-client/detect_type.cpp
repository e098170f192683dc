/*
 * Classifies a text as integer, float, time or string by trying parsers in a fixed order. Numbers
 * come first, so a text of digits that fits 64 bits is an integer even if it could be a date.
 */
#include "tools/remote/plugin-client/detect_type.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "platform/strings/ascii.h"
#include "platform/strings/parse_float.h"
#include "tools/parse-date/parse_date.h"

namespace tools::plugin_client {
namespace {

bool ParseInt64(std::string_view s) {
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  // Rejects empty text and a lone sign, which also makes reading s[0] below valid.
  if (i == s.size()) return false;
  for (std::size_t k = i; k < s.size(); ++k) {
    if (!platform::strings::IsDigit(s[k])) return false;
  }
  // from_chars takes "-" but not "+".
  std::int64_t v = 0;
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
  // A value beyond 64 bits fails here, and parseNumber then tries it as a float.
  return ec == std::errc{} && ptr == s.data() + s.size();
}

}  // namespace

std::optional<double> ParseFloat64(std::string_view text) {
  return platform::strings::ParseFloat(text, {.special = true, .hex = true});
}

std::optional<std::string_view> parseNumber(std::string_view text) {
  // 1. Currency signs go; a decimal comma becomes a point.
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("$")) {
      i += 1;
    } else if (rest.starts_with("€") || rest.starts_with("₽")) {
      // Both signs take three bytes in UTF-8.
      i += 3;
    } else {
      // "$1,5" becomes "1.5", a float.
      s += text[i] == ',' ? '.' : text[i];
      ++i;
    }
  }
  // 2 and 3. A 64-bit integer, else a 64-bit float.
  if (ParseInt64(s)) return kTypeInt64;
  if (ParseFloat64(s)) return kTypeFloat64;
  return std::nullopt;
}

std::string_view DetectType(std::string_view text) {
  if (auto number = parseNumber(text)) return *number;
  // Gets the original text, with its currency signs and commas.
  if (parse_date::Parse(text)) return kTypeTime;
  return kTypeString;
}

}  // namespace tools::plugin_client
