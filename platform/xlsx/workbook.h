#pragma once

// Workbook: an Office Open XML workbook (.xlsx) read from bytes in memory.
// Opening reads the workbook's sheet list, its shared strings and its
// styles; a sheet's rows are then streamed one row number at a time by
// Rows, never loading the sheet whole.
//
//   TRY_ASSIGN(auto book, Workbook::Open(bytes), "...");
//   TRY_ASSIGN(auto rows, book->OpenRows(book->SheetNames().front()), "...");
//   while (true) {
//     TRY_ASSIGN(bool more, rows->Next(), "...");
//     if (!more) break;
//     for (const Cell& c : rows->cells()) use(c.value);
//   }
//
// Hostile input fails with clear errors: not a zip archive, an encrypted
// (password-protected) file, a missing workbook part, damaged or truncated
// parts, malformed XML, documents that declare entities, parts that inflate
// beyond Options' ceilings, references beyond XFD1048576. Memory stays
// bounded by the shared strings, the styles and one row.
//
// A Workbook and its Rows are not thread-safe; they belong to one task. The
// bytes given to Open must outlive the Workbook, and the Workbook every
// Rows opened from it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/xlsx/styles.h"

namespace platform::xlsx {

// The file is an OLE compound document: an encrypted (password-protected)
// workbook or a legacy binary one, not an Office Open XML package.
extern const Error ErrEncrypted;
// The package has no workbook part.
extern const Error ErrNoWorkbook;
// A sheet name that the workbook does not list.
extern const Error ErrNoSheet;

struct Options {
  // Ceiling on the inflated size of each part read whole (workbook,
  // relationships, shared strings, styles).
  std::uint64_t max_part_bytes = 1ull << 30;
  // Ceiling on the inflated size of a streamed sheet.
  std::uint64_t max_sheet_bytes = 4ull << 30;
};

// The type of a cell's value, from its "t" attribute.
enum class CellType {
  kNumber,         // "n" or no type: a number as written
  kSharedString,   // "s": an index into the shared strings, resolved
  kInlineString,   // "inlineStr": the text of <is>
  kFormulaString,  // "str": a formula's cached text
  kBoolean,        // "b": "0" or "1"
  kError,          // "e": an error value such as "#DIV/0!"
  kDate,           // "d": an ISO 8601 date text
};

struct Cell {
  // The value as stored: numbers as written in the file, strings as their
  // text; empty for a cell without a value.
  std::string value;
  CellType type = CellType::kNumber;
  // The cell's own style index ("s"), 0 when absent.
  std::uint32_t style = 0;
};

class Rows;

class Workbook {
 public:
  // Opens the workbook held in bytes (which must outlive it).
  [[nodiscard]] static Result<std::unique_ptr<Workbook>> Open(std::string_view bytes,
                                                              Options options = {});
  virtual ~Workbook() = default;

  // The sheet names in workbook order.
  virtual const std::vector<std::string>& SheetNames() const = 0;
  // A row walk of the sheet named sheet. Fails with ErrNoSheet for an
  // unknown name and when the sheet's part is missing or unreadable.
  [[nodiscard]] virtual Result<std::unique_ptr<Rows>> OpenRows(std::string_view sheet) const = 0;
  virtual const Styles& styles() const = 0;
  // The cell's value as the sheet shows it: numbers formatted by the number
  // format of the cell's style, booleans as TRUE or FALSE, other values as
  // stored.
  virtual std::string FormattedValue(const Cell& cell) const = 0;
};

// The rows of one sheet in order of row number. Not thread-safe.
class Rows {
 public:
  virtual ~Rows() = default;

  // Steps to the next row number: true when there is one (a number the sheet
  // does not hold gives a row without cells), false after the sheet's last
  // row. Fails on damaged data, malformed XML and bad references; after a
  // failure the walk is over.
  [[nodiscard]] virtual Result<bool> Next() = 0;
  // The current row's number, from 1.
  virtual std::int64_t row_number() const = 0;
  // The current row's cells in column order from column A: a missing cell
  // between two present ones is an empty Cell; nothing follows the row's
  // last present cell.
  virtual std::span<const Cell> cells() const = 0;
  // The style index that governs the cell at column (from 1) of the current
  // row: its own style, or when that is 0 the row's style, or when that is
  // 0 the style of the column range holding it.
  virtual std::uint32_t EffectiveStyle(std::int64_t column) const = 0;
};

}  // namespace platform::xlsx
