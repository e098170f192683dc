/*
 * Converts between column and row numbers and spreadsheet references, treating column letters as a
 * base-26 number whose digits run from 1 to 26, with no zero. Formatting builds the letters and
 * appends the row; parsing finds where the letters end, lets ColumnOfReference value them and
 * reads the row itself. Failures wrap ErrCellReference, so callers can match them with Is.
 */
#include "platform/xlsx/cell_ref.h"

#include "platform/strings/ascii.h"

namespace platform::xlsx {

const Error ErrCellReference = Error::New("invalid cell reference");

namespace {

using strings::IsDigit;
using strings::IsLetter;

Error BadReference(std::string_view what) {
  return Wrap(ErrCellReference,
              fmt::format("cell reference \"{}\" is malformed or beyond XFD1048576", what));
}

}  // namespace

Result<std::string> ColumnName(std::int64_t column) {
  if (column < 1 || column > kMaxColumns) {
    return Fail(Wrap(ErrCellReference, fmt::format("column number {} is out of range", column)));
  }
  // Three letters reach the highest column, so four places suffice once the range check above has
  // passed.
  char buf[4];
  int n = 0;
  while (column > 0) {
    // The decrement makes up for the missing zero digit. For 52: 51 % 26 = 25 gives Z and 51 / 26
    // leaves 1; then 0 gives A, which reads AZ once reversed.
    --column;
    buf[n++] = static_cast<char>('A' + column % 26);
    column /= 26;
  }
  std::string out;
  while (n > 0) out += buf[--n];
  return out;
}

Result<std::string> CoordinatesToCellName(std::int64_t column, std::int64_t row) {
  if (row < 1 || row > kMaxRows) {
    return Fail(Wrap(ErrCellReference, fmt::format("row number {} is out of range", row)));
  }
  TRY_ASSIGN(std::string name, ColumnName(column), "xlsx CoordinatesToCellName failed");
  name += std::to_string(row);
  return name;
}

std::int64_t ColumnOfReference(std::string_view name) {
  std::size_t i = 0;
  if (i < name.size() && name[i] == '$') ++i;
  std::int64_t column = 0;
  int letters = 0;
  for (; i < name.size() && IsLetter(name[i]); ++i) {
    // Stopping at a fourth letter also keeps column small, however long the input is.
    if (++letters > 3) return -1;
    // Setting bit 0x20 folds upper case to lower, so B and b both count as 2.
    column = column * 26 + ((name[i] | 0x20) - 'a' + 1);
  }
  return column > kMaxColumns ? -1 : column;
}

Result<CellCoordinates> CellNameToCoordinates(std::string_view name) {
  std::size_t i = 0;
  if (i < name.size() && name[i] == '$') ++i;
  const std::size_t letters_begin = i;
  while (i < name.size() && IsLetter(name[i])) ++i;
  const std::int64_t column = ColumnOfReference(name.substr(0, i));
  // A column below 1 covers both results of ColumnOfReference that are unusable here: 0 for no
  // letters and -1 for out of range.
  if (i == letters_begin || column < 1) return Fail(BadReference(name));
  if (i < name.size() && name[i] == '$') ++i;
  const std::size_t digits_begin = i;
  std::int64_t row = 0;
  for (; i < name.size() && IsDigit(name[i]); ++i) {
    row = row * 10 + (name[i] - '0');
    // Checking after every digit keeps row from overflowing on a long run of digits.
    if (row > kMaxRows) return Fail(BadReference(name));
  }
  // Refuses a missing row, trailing characters as in "A1B", and row 0. Leading zeros pass: "A01"
  // is row 1.
  if (i == digits_begin || i != name.size() || row < 1) return Fail(BadReference(name));
  return CellCoordinates{column, row};
}

}  // namespace platform::xlsx
