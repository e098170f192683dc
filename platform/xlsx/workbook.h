#pragma once

// Workbook: an Office Open XML workbook (.xlsx) read from bytes in memory.
// Opening reads the workbook's sheet list, its shared strings and its
// styles; a sheet's rows are then streamed one row number at a time by
// Rows, never loading the sheet whole.
//
//   TRY_ASSIGN(auto book, Workbook::Open(ctx, bytes), "...");
//   TRY_ASSIGN(auto rows, book->OpenRows(ctx, book->SheetNames().front()), "...");
//   while (true) {
//     TRY_ASSIGN(bool more, rows->Next(ctx), "...");
//     if (!more) break;
//     for (const Cell& c : rows->cells()) use(c.value);
//   }
//
// Hostile input fails with clear errors: not a zip archive, an encrypted
// (password-protected) file, a missing workbook part, damaged or truncated
// parts, malformed XML, documents that declare entities, references beyond
// XFD1048576, and every limit of Options (LimitExceeded). Memory stays
// bounded by the shared strings, the styles and one row, each under its
// limit. Opening and every step of a row walk end with the context's error
// once the context is done.
//
// A Workbook and its Rows are not thread-safe; they belong to one task. The
// bytes given to Open must outlive the Workbook, and the Workbook every
// Rows opened from it. Behind a Rows, a sheet of some size is inflated
// ahead of the parser on one process-wide inflate thread (a few blocks
// ahead, allocated once per walk); that thread is internal: destroying the
// Rows withdraws its work, and every wait of Next ends with its context.

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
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

// The payload of every failure for passing one of the limits of Options (a
// zip bomb, a hostile package, or a workbook far beyond real sizes), found
// with As<LimitExceeded>. The failure wraps nothing, so that its text, which
// names the limit, is what a load reports as its cause.
struct LimitExceeded {};
// The failure "xlsx: <what>" with a LimitExceeded payload.
Error LimitExceededError(std::string what);

// The budget of one workbook. Every limit is checked as the data comes, so
// that passing it costs no more memory or time than the limit itself; the
// defaults leave room for the largest real workbooks.
struct Options {
  // Each part read whole (relationships, workbook, shared strings, styles)
  // inflates to at most this many bytes.
  std::uint64_t max_part_bytes = 1ull << 30;
  // A streamed sheet inflates to at most this many bytes.
  std::uint64_t max_sheet_bytes = 4ull << 30;
  // Everything the workbook inflates, all parts and sheet walks together.
  std::uint64_t max_total_bytes = 8ull << 30;
  // An entry inflates to at most max_ratio times its compressed size, once
  // it has passed ratio_min_bytes (deflate reaches about 1030:1 at most;
  // real sheets of repetitive markup stay near 10 to 100).
  std::uint64_t max_ratio = 1000;
  std::uint64_t ratio_min_bytes = 16ull << 20;
  // Entries of the zip archive.
  std::uint64_t max_entries = 10000;
  // Shared strings: how many, and their text in bytes all together (below
  // 4 GiB whatever this says).
  std::uint64_t max_shared_strings = 1ull << 24;
  std::uint64_t max_shared_string_bytes = 256ull << 20;
  // The cell texts of one row together, in bytes.
  std::uint64_t max_row_bytes = 64ull << 20;
  // Nesting of elements in every XML part.
  std::size_t max_depth = 256;
};

// The type of a cell's value, from its "t" attribute.
enum class CellType {
  kUntyped,        // no "t" (or a value this reader does not know): read as
                   // a number, the file format's default
  kNumber,         // "n" written out: a number as written
  kSharedString,   // "s": an index into the shared strings, resolved
  kInlineString,   // "inlineStr": the text of <is>
  kFormulaString,  // "str": a formula's cached text
  kBoolean,        // "b": "0" or "1"
  kError,          // "e": an error value such as "#DIV/0!"
  kDate,           // "d": an ISO 8601 date text
};

namespace internal {
class SheetState;
}

// The text of a cell's value, read like a std::string_view (and converted to
// one, or to a std::string, where asked). A shared string's text is not
// copied into the cell: the cell refers to it in the workbook's shared
// strings, which outlive every row walk. A value of the current row may
// refer to the sheet reader's buffer, which holds it until the walk moves
// on; a copy of the cell holds its own text. Copies and moves of a cell keep
// their text.
class CellText {
 public:
  CellText() = default;
  CellText(const CellText& other) { CopyFrom(other); }
  CellText& operator=(const CellText& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  // A move stays with the reader, which moves its own cells only.
  CellText(CellText&&) noexcept = default;
  CellText& operator=(CellText&&) noexcept = default;

  std::string_view view() const { return shared_ != nullptr ? std::string_view(shared_, shared_size_) : own_; }
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }
  bool empty() const { return size() == 0; }
  std::size_t size() const { return shared_ != nullptr ? shared_size_ : own_.size(); }
  const char* data() const { return view().data(); }

  friend bool operator==(const CellText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const CellText& text) { return out << text.view(); }

 private:
  friend class internal::SheetState;
  void CopyFrom(const CellText& other) {
    if (other.transient_) {
      own_.assign(other.shared_, other.shared_size_);
      shared_ = nullptr;
      shared_size_ = 0;
    } else {
      own_ = other.own_;
      shared_ = other.shared_;
      shared_size_ = other.shared_size_;
    }
    transient_ = false;
  }

  // The text is own_ unless shared_ is set: then shared_size_ bytes there,
  // in the shared strings or, when transient_, in the reader's buffer.
  std::string own_;
  const char* shared_ = nullptr;
  std::size_t shared_size_ = 0;
  bool transient_ = false;
};

struct Cell {
  // The value as stored: numbers as written in the file, strings as their
  // text; empty for a cell without a value.
  CellText value;
  CellType type = CellType::kUntyped;
  // The cell's own style index ("s"), 0 when absent.
  std::uint32_t style = 0;
};

class Rows;

class Workbook {
 public:
  // Opens the workbook held in bytes (which must outlive it): reads its
  // sheet list, shared strings and styles, and prepares the number formats
  // of its cell formats. Fails with ctx's error once ctx is done.
  [[nodiscard]] static Result<std::unique_ptr<Workbook>> Open(const Context& ctx, std::string_view bytes,
                                                              Options options = {});
  virtual ~Workbook() = default;

  // The sheet names in workbook order.
  virtual const std::vector<std::string>& SheetNames() const = 0;
  // A row walk of the sheet named sheet. Fails with ErrNoSheet for an
  // unknown name and when the sheet's part is missing or unreadable.
  [[nodiscard]] virtual Result<std::unique_ptr<Rows>> OpenRows(const Context& ctx,
                                                                 std::string_view sheet) const = 0;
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
  // row. Fails on damaged data, malformed XML, bad references, a limit of
  // Options, and with ctx's error once ctx is done; after a failure the walk
  // is over.
  [[nodiscard]] virtual Result<bool> Next(const Context& ctx) = 0;
  // The current row's number, from 1.
  virtual std::int64_t row_number() const = 0;
  // The current row's cells in column order from column A: a missing cell
  // between two present ones is an empty Cell; nothing follows the row's
  // last present cell.
  virtual std::span<const Cell> cells() const = 0;
  // The style index that governs the cell at column (from 1) of the current
  // row: its own style, or when that is 0 the row's style, or when that is
  // 0 the style of the column range holding it (the first such range).
  // Constant time.
  virtual std::uint32_t EffectiveStyle(std::int64_t column) const = 0;
};

}  // namespace platform::xlsx
