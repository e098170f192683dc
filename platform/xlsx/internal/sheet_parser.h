#pragma once

// SheetParser: the streaming reader of a worksheet part. Each NextRow call
// parses up to the end of the next <row> and leaves that row in row(); the
// column ranges (<cols>) that precede the sheet data are kept for the
// style rule. One row's cells are held at a time, in buffers reused from row
// to row. Not thread-safe.

#include <cstdint>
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

class SheetParser final : public SaxParser {
 public:
  // strings must outlive the parser.
  explicit SheetParser(const SharedStrings& strings) : strings_(strings) {}

  // Parses the next row of in: true with the row in row(), false at the end
  // of the sheet data.
  [[nodiscard]] Result<bool> NextRow(ZipEntryReader& in);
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

  void OnStart(std::string_view name, const Attributes& attrs) override;
  void OnEnd(std::string_view name) override;
  void OnText(std::string_view text) override;
  bool CollectText() const override { return state_ == State::kValue || state_ == State::kInlineText; }

  void StartRow(const Attributes& attrs);
  void StartCell(const Attributes& attrs);
  void EndCell();

  const SharedStrings& strings_;
  State state_ = State::kOutside;
  ParsedRow row_;
  std::vector<ColumnRange> cols_;
  Cell* cell_ = nullptr;  // the cell being read
  std::int64_t last_column_ = 0;
  bool row_ready_ = false;
};

}  // namespace platform::xlsx::internal
