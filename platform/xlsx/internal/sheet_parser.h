#pragma once

// Streaming readers of a worksheet part. SheetState is the state machine
// that turns the elements of a sheet into rows; two tokenizers drive it:
// SheetScanner, a pull tokenizer specialised for UTF-8 sheets (the hot
// path: expat's general machinery costs more than the rest of a load
// together), and the expat-based SheetParser for sheets in any other
// encoding. Each NextRow call reads up to the end of the next <row>; one
// row's cells are held at a time, in buffers reused from row to row. Not
// thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/xlsx/internal/parts.h"
#include "platform/xlsx/internal/sax_parser.h"
#include "platform/xlsx/workbook.h"

namespace platform::xlsx::internal {

struct ParsedRow {
  std::int64_t number = 0;
  std::uint32_t style = 0;
  std::vector<Cell> cells;  // the first `count` are the row's; the rest are spare buffers
  std::size_t count = 0;
};

struct ColumnRange {
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::uint32_t style = 0;
};

// An attribute of a start tag: its name as written (prefix included) and its
// value with references already replaced.
struct AttrView {
  std::string_view name;
  std::string_view value;
};

// The attributes of a <c> that its reading uses: reference, type, style.
struct CellAttrs {
  std::optional<std::string_view> r, t, s;
  // Keeps value when name is one of them (as written: a prefixed name is
  // another attribute); a later one replaces an earlier one.
  void Set(std::string_view name, std::string_view value) {
    if (name.size() != 1) return;
    if (name[0] == 'r') r = value;
    else if (name[0] == 't') t = value;
    else if (name[0] == 's') s = value;
  }
};

class SheetState {
 public:
  // strings must outlive the state. The cell texts of a row may hold
  // max_row_bytes in all.
  SheetState(const SharedStrings& strings, std::uint64_t max_row_bytes)
      : strings_(strings), max_row_bytes_(max_row_bytes) {}

  // Element events with names stripped of their prefix. A failure ends the
  // read. End sets row_done at the end of a <row>.
  [[nodiscard]] Error Start(std::string_view name, std::span<const AttrView> attrs);
  [[nodiscard]] Error End(std::string_view name, bool& row_done);
  // Character data, decoded; only wanted while collecting() is true.
  [[nodiscard]] Error Text(std::string_view text);
  // A whole cell with its value, in one call: the events Start("c"),
  // Start("v"), Text(text) when not empty, End("v") and End("c"). Only
  // while in_row(). The cell may refer to text where it lies: its bytes
  // must stay until KeepTexts() or the next row.
  [[nodiscard]] Error PlainCell(const CellAttrs& attrs, std::string_view text);
  // Copies the texts of the row's cells that refer to where PlainCell found
  // them into the cells, before those bytes move.
  void KeepTexts();
  bool collecting() const { return state_ == State::kValue || state_ == State::kInlineText; }
  // Inside a <c>, outside its value: where a <v> starts a value.
  bool in_cell() const { return state_ == State::kCell; }
  // Inside a <row>, between cells: where a <c> starts a cell.
  bool in_row() const { return state_ == State::kRow; }

  const ParsedRow& row() const { return row_; }
  const std::vector<ColumnRange>& columns() const { return cols_; }

 private:
  enum class State {
    kOutside,          // before or after <sheetData>, outside <cols>
    kCols,             // inside <cols>
    kSheetData,        // inside <sheetData>, between rows
    kRow,              // inside <row>, between cells
    kCell,             // inside <c>, outside its value
    kValue,            // inside <c><v>: collect the value
    kInline,           // inside <c><is>, outside text
    kInlineText,       // inside <is>'s <t>: collect the value
    kInlinePhonetic,   // inside <is>'s <rPh>: ignore its text
  };

  Error StartRow(std::span<const AttrView> attrs);
  Error StartCell(std::span<const AttrView> attrs);
  Error StartCell(const CellAttrs& attrs);
  Error EndCell();
  // Sets the cell's text to the shared string whose index is stored.
  Error ResolveShared(std::string_view stored);
  // Checks the limits for size more bytes of text in the cell and counts
  // them in the row.
  Error CountText(std::size_t size);
  // Counts size more bytes in the row; fails past its limit.
  Error AddRowBytes(std::uint64_t size);
  // Looks up the deferred shared strings and counts their bytes.
  void SettleShared();
  Error RowTooLong() const;
  static void Clear(CellText& text) {
    text.own_.clear();
    text.shared_ = nullptr;
    text.shared_size_ = 0;
    text.transient_ = false;
  }

  const SharedStrings& strings_;
  const std::uint64_t max_row_bytes_;
  std::uint64_t row_bytes_ = 0;  // of the row being read
  // Shared strings of plainly written cells are looked up at the row's end
  // (SettleShared), each counted meanwhile as the longest string could
  // count, in deferred_bound_: row_bytes_ + deferred_bound_ stays within
  // the row's limit, so that no check of the limit passes that would have
  // failed. A deferred cell's text is empty, marked with kDeferred.
  struct Deferred {
    std::size_t string;         // its index
    std::uint32_t cell;         // the cell's position in the row
    std::uint32_t stored_size;  // the length of the index as written
  };
  static constexpr std::size_t kDeferred = ~std::size_t{0};
  std::vector<Deferred> deferred_;
  std::uint64_t deferred_bound_ = 0;
  State state_ = State::kOutside;
  ParsedRow row_;
  std::vector<ColumnRange> cols_;
  Cell* cell_ = nullptr;  // the cell being read
  std::int64_t last_column_ = 0;
};

// A reader of rows of one sheet part.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Reads the next row: true with the row in row(), false at the end of the
  // sheet data. Fails with ctx's error once ctx is done.
  [[nodiscard]] virtual Result<bool> NextRow(const Context& ctx) = 0;
  virtual const ParsedRow& row() const = 0;
  virtual const std::vector<ColumnRange>& columns() const = 0;
};

// The row source for the sheet part at index of zip, under the limits of
// options: the scanner for UTF-8 parts, expat for parts declared in another
// encoding. zip and strings must outlive it.
[[nodiscard]] Result<std::unique_ptr<RowSource>> NewRowSource(const Context& ctx, const ZipArchive& zip,
                                                              std::uint64_t index, const Options& options,
                                                              const SharedStrings& strings);

}  // namespace platform::xlsx::internal
