#pragma once

// The one reader of floating-point numbers written in data files (cell
// values, CSV fields). Callers differ only in which forms they accept, chosen
// by FloatSyntax; the digits are read the same way everywhere, in every
// locale, without exceptions and without allocation on the common path.

#include <optional>
#include <string_view>

namespace platform::strings {

// The forms ParseFloat accepts beyond plain decimals.
struct FloatSyntax {
  // "inf" and "infinity" with an optional sign, and "nan" without one, in
  // any letter case.
  bool special = false;
  // Hexadecimal floats with a binary exponent: an optional sign, "0x" or
  // "0X", hexadecimal digits with an optional "." and fraction (not both
  // sides empty), "p" or "P", an optional sign and decimal digits.
  bool hex = false;
};

// Reads the whole of text as a 64-bit float. Always accepted: an optional
// sign ("+" or "-"), decimal digits with an optional "." and fraction
// (either side of the "." may be empty, not both), an optional exponent "e"
// or "E" with an optional sign and digits; plus the forms syntax enables.
// Nothing may come before or after (no blanks). The value is rounded to the
// nearest double; a value too small for a double reads as 0 or a subnormal
// number, while one whose magnitude overflows is refused. nullopt for
// anything refused.
std::optional<double> ParseFloat(std::string_view text, FloatSyntax syntax = {});

}  // namespace platform::strings
