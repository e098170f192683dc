#include "tools/remote/plugin-client/detect_type.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/parse-date/parse_date.h"

namespace tools::plugin_client {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool EqualFoldAscii(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 0x20) : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// Skips a run of digits (hexadecimal ones when hex) from s[i]; the count.
std::size_t SkipDigits(std::string_view s, std::size_t& i, bool hex) {
  const std::size_t start = i;
  while (i < s.size() && (hex ? IsHexDigit(s[i]) : IsDigit(s[i]))) ++i;
  return i - start;
}

// Reports whether s (after its sign) is a decimal or hexadecimal float in
// the accepted syntax.
bool FloatSyntax(std::string_view s) {
  std::size_t i = 0;
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) i = 2;
  std::size_t mantissa = SkipDigits(s, i, hex);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += SkipDigits(s, i, hex);
  }
  if (mantissa == 0) return false;
  const char exp_mark = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] == exp_mark || s[i] == exp_mark - 0x20)) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (SkipDigits(s, i, false) == 0) return false;
  } else if (hex) {
    return false;  // a hexadecimal float needs its binary exponent
  }
  return i == s.size();
}

// strtod reading the C locale's decimal point whatever the process locale.
double StrtodC(const std::string& s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(s.c_str(), nullptr, c_locale);
}

bool ParseInt64(std::string_view s) {
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  if (i == s.size()) return false;
  for (std::size_t k = i; k < s.size(); ++k) {
    if (!IsDigit(s[k])) return false;
  }
  // from_chars takes "-" but not "+".
  std::int64_t v = 0;
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
  return ec == std::errc{} && ptr == s.data() + s.size();
}

}  // namespace

std::optional<double> ParseFloat64(std::string_view text) {
  std::string_view body = text;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  if (EqualFoldAscii(body, "inf") || EqualFoldAscii(body, "infinity")) return sign * HUGE_VAL;
  if (EqualFoldAscii(text, "nan")) return std::nan("");
  if (!FloatSyntax(body)) return std::nullopt;
  const double v = StrtodC(std::string(text));
  if (std::isinf(v)) return std::nullopt;  // overflow
  return v;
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
      i += 3;
    } else {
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
  if (parse_date::Parse(text)) return kTypeTime;
  return kTypeString;
}

}  // namespace tools::plugin_client
