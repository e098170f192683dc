#pragma once

// Typing and value conversion of spreadsheet cells: which cells hold dates
// or times by their number format, the column types of a sheet, and serial
// dates turned into points in time. Pure functions over a workbook that one
// task owns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/xlsx/workbook.h"
#include "tools/types/row.h"

namespace plugin_service {

// The number-format tests of cells, decided once per cell format of a
// workbook in time linear in its styles; each test is then a table look-up.
// Safe for concurrent use once built.
class XlsxCellTests {
 public:
  explicit XlsxCellTests(const platform::xlsx::Styles& styles);

  // True when the cell's format is a date: built-in format 14, 15 or 22, or
  // a custom format whose code holds "yy" and "dd" (letter case counts).
  // The style is the cell's own, else its row's, else its column range's.
  // False when the style is not a known cell format or names no format.
  bool isDateTime(const platform::xlsx::Rows& rows, std::int64_t column) const;
  // True when the cell's type attribute is written as "n" (a cell without
  // one does not count, although it holds a number too) and a custom format
  // with its format's id has a code that, lower-cased, holds "h".
  bool isTime(const platform::xlsx::Rows& rows, std::int64_t column) const;

 private:
  enum Flag : std::uint8_t { kDateTime = 1, kTime = 2 };
  std::uint8_t FlagsOf(const platform::xlsx::Rows& rows, std::int64_t column) const;

  std::vector<std::uint8_t> flags_;  // per cell format
};

// The type of every column position of rows, which stands after the header
// row: each position takes the type of its first non-empty cell, read as
// stored, in the rows that follow (every row number counts, held by the
// sheet or not). A date-formatted cell makes "time.time", a time-formatted
// one "string", any other cell the type its text reads as. Positions past
// the names get names: their 1-based position in decimal. Reading stops as
// soon as every name has a type. Fails with the row walk's failure (ctx's
// error once ctx is done).
[[nodiscard]] platform::Result<std::vector<std::optional<std::string_view>>> getColumnTypes(
    const platform::Context& ctx, const XlsxCellTests& tests, platform::xlsx::Rows& rows,
    std::vector<std::string> names);

// The point in time of a serial date of the 1900 date system in raw, or raw
// itself when it is not a non-negative number (or one past year 9999).
tools::types::RowValue decodeStringToTime(std::string_view raw);
// The point in time decodeStringToTime gives for raw, or none when it gives
// raw back. A time it gives lies in years 1899 to 9999.
std::optional<tools::types::Time> serialToTime(std::string_view raw);

// The cell's value as the sheet shows it when that differs from raw; else
// the time of day of raw as a serial date, as "9:05:00 PM"; else raw.
std::string getFormattedTime(const platform::xlsx::Workbook& book, std::string_view raw,
                             const platform::xlsx::Cell& cell);

}  // namespace plugin_service
