#pragma once

// The value classifier of file sources: the type name of a column decided by
// one of its values. Pure functions; safe for concurrent use.
//
//   DetectType("1,5")         // "float64": a decimal comma counts as a point
//   DetectType("100₽")        // "int64": currency signs are dropped
//   DetectType("05.03.2024")  // "time.time"
//   DetectType("1,234.5")     // "string"

#include <optional>
#include <string_view>

namespace tools::plugin_client {

inline constexpr std::string_view kTypeInt64 = "int64";
inline constexpr std::string_view kTypeFloat64 = "float64";
inline constexpr std::string_view kTypeTime = "time.time";
inline constexpr std::string_view kTypeString = "string";

// The value of text when it is a 64-bit float in full: an optional sign;
// digits with an optional "." and fraction (not both sides empty) and an
// optional exponent ("e" or "E", optional sign, digits); "inf", "infinity"
// (either with a sign) or "nan" in any letter case; or a hexadecimal float
// with a binary exponent ("0x1.8p3"). Nothing else, no blanks; a value whose
// magnitude overflows is rejected, one that underflows reads as the nearest
// representable value.
std::optional<double> ParseFloat64(std::string_view text);

// "int64" or "float64" when text is a number once every "$", "€" and "₽" is
// removed and every "," made a ".": "int64" for an optional sign and digits
// that fit a signed 64-bit integer, "float64" for what ParseFloat64 accepts
// (so an integer beyond 64 bits too); nullopt otherwise.
std::optional<std::string_view> parseNumber(std::string_view text);

// parseNumber's answer; else "time.time" when tools::parse_date::Parse reads
// text (the empty text included); else "string".
std::string_view DetectType(std::string_view text);

}  // namespace tools::plugin_client
