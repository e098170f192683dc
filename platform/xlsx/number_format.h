#pragma once

// Number formats of spreadsheets: the built-in formats and the formatting of
// a number by a format code, as a spreadsheet shows the value. Codes are
// read with sections ("positive;negative;zero;text"), conditions ([>100]),
// literals ("text", \x), padding (_x) and fill (*x); colours and locale tags
// are ignored and currency tags ([$€-407]) give their symbol. Dates and
// times use the 1900 date system, whose day 60 is 29 February 1900.
// Separators are "." and "," whatever the workbook's locale.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::xlsx {

// The code of built-in number format id, or nullopt for an id the standard
// leaves to the locale (23 to 36, above 49). Id 0 is "General".
std::optional<std::string_view> BuiltInNumFmt(std::int64_t id);

// raw formatted by code: NumberFormat::Compile(code).Format(raw). A caller
// that formats many values by one code compiles it once instead.
std::string FormatNumber(std::string_view raw, std::string_view code);

// A format code read once, to format many values: a workbook compiles each
// of its codes when it opens and formats every cell with the compiled form.
// Compiling takes time and memory in proportion to the code, whose length
// is bounded (a code over 1 KiB formats like "General"); only the first
// four sections count. A fraction searches denominators of at most seven
// digits. A default-constructed NumberFormat formats like "General".
// Immutable after Compile; copies share the compiled form; safe for
// concurrent use.
class NumberFormat {
 public:
  // Never fails: a code that cannot be read formats like "General".
  static NumberFormat Compile(std::string_view code);

  // raw formatted by the code. raw is a number as stored in a sheet; when
  // it is not a number, or the value cannot be shown in that format (a
  // negative or too large date, a percentage beyond the range of a
  // double), raw comes back unchanged.
  std::string Format(std::string_view raw) const;
  const std::string& code() const { return code_; }

 private:
  struct Compiled;

  std::string code_;
  // The code's sections; null for "General".
  std::shared_ptr<const Compiled> compiled_;
};

// Reads the number text of a cell: an optional sign, digits with an
// optional "." and fraction, an optional exponent (strings::ParseFloat's
// plain syntax). nullopt for anything else, infinities and NaN included,
// and for a magnitude beyond the range of a double; a value too small for
// a double reads as 0.
std::optional<double> ParseCellNumber(std::string_view raw);

}  // namespace platform::xlsx
