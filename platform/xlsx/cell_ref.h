#pragma once

// Cell references of a worksheet: "C7" is column 3, row 7. Columns run from
// 1 ("A") to 16384 ("XFD"), rows from 1 to 1048576.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace platform::xlsx {

inline constexpr std::int64_t kMaxColumns = 16384;
inline constexpr std::int64_t kMaxRows = 1048576;

// A reference that is malformed or beyond XFD1048576.
extern const Error ErrCellReference;

struct CellCoordinates {
  std::int64_t column = 0;  // from 1
  std::int64_t row = 0;     // from 1
  friend bool operator==(const CellCoordinates&, const CellCoordinates&) = default;
};

// The letters of column (1 → "A", 28 → "AB"). Fails with ErrCellReference
// outside 1 to 16384.
[[nodiscard]] Result<std::string> ColumnName(std::int64_t column);

// The reference of a cell ("C7" for column 3, row 7). Fails with
// ErrCellReference when either coordinate is out of range.
[[nodiscard]] Result<std::string> CoordinatesToCellName(std::int64_t column, std::int64_t row);

// The coordinates of a reference such as "C7" (letters in either case, "$"
// markers allowed). Fails with ErrCellReference when it is malformed or out
// of range.
[[nodiscard]] Result<CellCoordinates> CellNameToCoordinates(std::string_view name);

// The column of a reference's letters alone, or of a whole reference; 0
// when there are no letters. Used on hot paths: never allocates. Returns -1
// for more than three letters or a column beyond XFD.
std::int64_t ColumnOfReference(std::string_view name);

}  // namespace platform::xlsx
