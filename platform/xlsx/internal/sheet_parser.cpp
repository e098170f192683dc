#include "platform/xlsx/internal/sheet_parser.h"

#include <charconv>
#include <cstring>

#include "platform/xlsx/cell_ref.h"
#include "platform/xlsx/internal/text.h"

namespace platform::xlsx::internal {
namespace {

// The most <col> ranges a sheet may declare (one per column at most).
constexpr std::size_t kMaxColumnRanges = kMaxColumns;

template <class T>
bool ParseInt(const char* text, T& out) {
  if (text == nullptr) return false;
  const std::size_t len = std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, text + len, out);
  return ec == std::errc() && ptr == text + len;
}

CellType TypeOf(const char* t) {
  if (t == nullptr) return CellType::kNumber;
  const std::string_view v(t);
  if (v == "s") return CellType::kSharedString;
  if (v == "inlineStr") return CellType::kInlineString;
  if (v == "str") return CellType::kFormulaString;
  if (v == "b") return CellType::kBoolean;
  if (v == "e") return CellType::kError;
  if (v == "d") return CellType::kDate;
  return CellType::kNumber;
}

}  // namespace

Result<bool> SheetParser::NextRow(ZipEntryReader& in) {
  row_ready_ = false;
  for (;;) {
    auto more = ParseSome(in);
    if (!more) return Fail(more.error());
    if (row_ready_) return true;
    if (!*more) return false;
  }
}

void SheetParser::OnStart(std::string_view name, const Attributes& attrs) {
  switch (state_) {
    case State::kOutside:
      if (name == "sheetData") {
        state_ = State::kSheetData;
      } else if (name == "cols") {
        state_ = State::kCols;
      }
      break;
    case State::kCols:
      if (name == "col") {
        if (cols_.size() >= kMaxColumnRanges) {
          Abort(Errorf("sheet declares more than {} column ranges", kMaxColumnRanges));
          return;
        }
        ColumnRange r;
        if (ParseInt(attrs.Get("min"), r.min) && ParseInt(attrs.Get("max"), r.max)) {
          (void)ParseInt(attrs.Get("style"), r.style);
          cols_.push_back(r);
        }
      }
      break;
    case State::kSheetData:
      if (name == "row") StartRow(attrs);
      break;
    case State::kRow:
      if (name == "c") StartCell(attrs);
      break;
    case State::kCell:
      if (name == "v") {
        state_ = State::kValue;
        cell_->value.clear();
      } else if (name == "is") {
        state_ = State::kInline;
        cell_->value.clear();
      }
      break;
    case State::kInline:
      if (name == "t") state_ = State::kInlineText;
      else if (name == "rPh") state_ = State::kInlinePhonetic;
      break;
    case State::kValue:
    case State::kInlineText:
    case State::kInlinePhonetic:
      break;
  }
}

void SheetParser::OnEnd(std::string_view name) {
  switch (state_) {
    case State::kCols:
      if (name == "cols") state_ = State::kOutside;
      break;
    case State::kSheetData:
      if (name == "sheetData") state_ = State::kOutside;
      break;
    case State::kRow:
      if (name == "row") {
        state_ = State::kSheetData;
        row_ready_ = true;
        Suspend();
      }
      break;
    case State::kCell:
      if (name == "c") EndCell();
      break;
    case State::kValue:
      if (name == "v") state_ = State::kCell;
      break;
    case State::kInline:
      if (name == "is") state_ = State::kCell;
      break;
    case State::kInlineText:
      if (name == "t") state_ = State::kInline;
      break;
    case State::kInlinePhonetic:
      if (name == "rPh") state_ = State::kInline;
      break;
    case State::kOutside:
      break;
  }
}

void SheetParser::OnText(std::string_view text) {
  if (cell_->value.size() + text.size() > kMaxTextBytes) {
    Abort(Errorf("a cell of row {} holds more than {} bytes", row_.number, kMaxTextBytes));
    return;
  }
  cell_->value.append(text);
}

void SheetParser::StartRow(const Attributes& attrs) {
  std::int64_t number = row_.number + 1;
  if (const char* r = attrs.Get("r")) {
    if (!ParseInt(r, number)) {
      Abort(Errorf("row number \"{}\" at line {} is not a number", r, Line()));
      return;
    }
  }
  if (number < 1 || number > kMaxRows) {
    Abort(Wrap(ErrCellReference, fmt::format("row {} at line {} is beyond row {}", number, Line(), kMaxRows)));
    return;
  }
  if (number <= row_.number) {
    Abort(Errorf("row {} at line {} follows row {}: rows out of order", number, Line(), row_.number));
    return;
  }
  row_.number = number;
  row_.style = 0;
  (void)ParseInt(attrs.Get("s"), row_.style);
  row_.count = 0;
  last_column_ = 0;
  state_ = State::kRow;
}

void SheetParser::StartCell(const Attributes& attrs) {
  std::int64_t column = last_column_ + 1;
  if (const char* r = attrs.Get("r")) {
    auto coords = CellNameToCoordinates(r);
    if (!coords) {
      Abort(Wrap(coords.error(), fmt::format("bad cell in row {}", row_.number)));
      return;
    }
    column = coords->column;
  } else if (column > kMaxColumns) {
    Abort(Wrap(ErrCellReference,
               fmt::format("row {} has cells beyond column XFD", row_.number)));
    return;
  }
  last_column_ = column;
  const auto index = static_cast<std::size_t>(column - 1);
  if (row_.cells.size() <= index) row_.cells.resize(index + 1);
  // Cells between the last one and this one are gaps: empty them.
  for (std::size_t i = row_.count; i < index; ++i) {
    row_.cells[i].value.clear();
    row_.cells[i].type = CellType::kNumber;
    row_.cells[i].style = 0;
  }
  if (index >= row_.count) row_.count = index + 1;
  cell_ = &row_.cells[index];
  cell_->value.clear();
  cell_->type = TypeOf(attrs.Get("t"));
  cell_->style = 0;
  (void)ParseInt(attrs.Get("s"), cell_->style);
  state_ = State::kCell;
}

void SheetParser::EndCell() {
  state_ = State::kRow;
  switch (cell_->type) {
    case CellType::kSharedString: {
      if (cell_->value.empty()) break;
      std::size_t index = 0;
      if (!ParseInt(cell_->value.c_str(), index) || index >= strings_.size()) {
        Abort(Errorf("cell in row {} names shared string \"{}\" of {}", row_.number,
                     cell_->value, strings_.size()));
        return;
      }
      const std::string_view text = strings_.Get(index);
      cell_->value.assign(text.data(), text.size());
      break;
    }
    case CellType::kInlineString:
      DecodeEscapes(cell_->value);
      break;
    default:
      break;
  }
}

}  // namespace platform::xlsx::internal
