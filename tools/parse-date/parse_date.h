#pragma once

// Parsing of dates and times written in the forms people put in files:
// ISO-like dates, day-first dates with ".", "-" or "/", year-first dates with
// "." or "/", times of day alone, optional numeric offsets, and dates with a
// month written out in English or Russian.
//
//   std::string hint;                       // remembers the format that fitted
//   auto t = tools::parse_date::Parse("05 марта 2024", &hint);
//   // t: 2024-03-05T00:00:00Z, hint: "DD Month YYYY"
//
// Format notation (the names of the formats, and the texts of a hint):
// YYYY four digits; YY two digits (69-99 → 19xx, else 20xx); MM and DD two
// digits (the day valid for its month); H one or two digits, 0-23; mm and ss
// two digits, ss optionally followed by "." or "," and a fraction; ±hh:mm and
// ±hhmm a numeric offset from UTC; Month an English month name in full, letter
// case ignored. Every other character stands for itself and nothing may
// follow the last element. A format without a date reads as 1 January of
// year 0; a text without an offset reads as UTC.
//
// Pure functions; safe for concurrent use.

#include <span>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "tools/types/row.h"

namespace tools::parse_date {

// The formats tried in order for a text, and those tried after a Russian
// month name was replaced by its English name.
std::span<const std::string_view> GeneralFormats();
std::span<const std::string_view> MonthNameFormats();

// Parses text:
//  1. every "T" becomes a blank and every "Z" is removed;
//  2. a non-empty *hint is tried first and left as it is when it fits;
//  3. then the general formats in order;
//  4. then the text lower-cased, with one Russian month name (full forms,
//     then short forms) replaced by the English one, against the month-name
//     formats.
// On success *hint (when given) names the format that fitted. Every format
// also reads the texts "", "0", "0000-00-00", "00:00:00" and
// "0000-00-00 00:00:00" as the zero point (1 January of year 1, UTC).
// Fails with "tools parse_date Parse failed: tools parse_date parseByFormat
// failed" and an empty *hint when nothing fits.
platform::Result<types::Time> Parse(std::string_view text, std::string* hint = nullptr);

}  // namespace tools::parse_date
