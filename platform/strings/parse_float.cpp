#include "platform/strings/parse_float.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/strings/ascii.h"

namespace platform::strings {
namespace {

// Skips the run of digits (hexadecimal ones when hex) at s[i]; its length.
std::size_t SkipDigits(std::string_view s, std::size_t& i, bool hex) {
  const std::size_t start = i;
  while (i < s.size() && (hex ? IsHexDigit(s[i]) : IsDigit(s[i]))) ++i;
  return i - start;
}

// Reports whether body (after the sign and, for hex, after "0x") is a
// mantissa with its exponent: the exponent is optional for decimals and
// required ("p") for hexadecimal floats.
bool Syntax(std::string_view body, bool hex) {
  std::size_t i = 0;
  std::size_t mantissa = SkipDigits(body, i, hex);
  if (i < body.size() && body[i] == '.') {
    ++i;
    mantissa += SkipDigits(body, i, hex);
  }
  if (mantissa == 0) return false;
  const char mark = hex ? 'p' : 'e';
  if (i < body.size() && LowerASCII(body[i]) == mark) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (SkipDigits(body, i, false) == 0) return false;
  } else if (hex) {
    return false;
  }
  return i == body.size();
}

// text (of valid syntax) read by strtod in the C locale: the slow path that
// tells an overflow (infinity) from an underflow (0 or subnormal), which
// std::from_chars reports alike.
double StrtodC(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> ParseFloat(std::string_view text, FloatSyntax syntax) {
  std::string_view body = text;
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (syntax.special) {
    if (EqualFold(body, "inf") || EqualFold(body, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
    if (EqualFold(text, "nan")) return std::nan("");
  }
  const bool hex = syntax.hex && body.size() > 2 && body[0] == '0' && LowerASCII(body[1]) == 'x';
  if (hex) {
    // from_chars would take a hexadecimal mantissa without its exponent.
    body.remove_prefix(2);
    if (!Syntax(body, true)) return std::nullopt;
  } else if (body.empty() || !(IsDigit(body[0]) || body[0] == '.')) {
    // Past a leading digit or point, from_chars reads exactly the decimal
    // syntax (and nothing else to the end of body), so the check below is
    // the whole syntax check: no second pass over the digits.
    return std::nullopt;
  }
  double v = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    v = std::fabs(StrtodC(text));
    if (std::isinf(v)) return std::nullopt;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace platform::strings
