#include <charconv>

#include "platform/xlsx/cell_ref.h"
#include "platform/xlsx/internal/sheet_parser.h"
#include "platform/xlsx/internal/text.h"

namespace platform::xlsx::internal {
namespace {

// The most <col> ranges a sheet may declare (one per column at most).
constexpr std::size_t kMaxColumnRanges = kMaxColumns;

// The value of the attribute whose name, less any prefix, is local.
std::optional<std::string_view> Find(std::span<const AttrView> attrs, std::string_view local) {
  for (const auto& a : attrs) {
    std::string_view name = a.name;
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    if (name == local) return a.value;
  }
  return std::nullopt;
}

template <class T>
bool ParseInt(std::optional<std::string_view> text, T& out) {
  if (!text) return false;
  // Up to nine digits (every row number, style and string index of real
  // sheets) fit each of the types used here: read inline. The rest, signs
  // and overflow included, goes to from_chars.
  if (!text->empty() && text->size() <= 9) {
    std::uint32_t value = 0;
    bool digits = true;
    for (const char c : *text) {
      digits &= c >= '0' && c <= '9';
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (digits) {
      out = static_cast<T>(value);
      return true;
    }
  }
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
  return ec == std::errc() && ptr == text->data() + text->size();
}

// The column of a reference written as one to three letters and then one to
// seven digits naming a row from 1 to kMaxRows, read in one pass; false for
// any other reference (which the full reading then takes).
bool QuickReference(std::string_view ref, std::int64_t& column) {
  std::size_t i = 0;
  std::int64_t letters = 0;
  for (; i < ref.size() && i < 3; ++i) {
    const char c = static_cast<char>(ref[i] | 0x20);
    if (c < 'a' || c > 'z') break;
    letters = letters * 26 + (c - 'a' + 1);
  }
  const std::size_t digits = i;
  std::int64_t row = 0;
  for (; i < ref.size() && i - digits < 7; ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
    row = row * 10 + (ref[i] - '0');
  }
  if (digits == 0 || i == digits || i != ref.size() || row < 1 || row > kMaxRows || letters > kMaxColumns) {
    return false;
  }
  column = letters;
  return true;
}

CellType TypeOf(std::optional<std::string_view> t) {
  if (!t) return CellType::kUntyped;
  // Once per cell: the one-letter types by their letter.
  if (t->size() == 1) {
    switch ((*t)[0]) {
      case 'n': return CellType::kNumber;
      case 's': return CellType::kSharedString;
      case 'b': return CellType::kBoolean;
      case 'e': return CellType::kError;
      case 'd': return CellType::kDate;
      default: return CellType::kUntyped;
    }
  }
  if (*t == "inlineStr") return CellType::kInlineString;
  if (*t == "str") return CellType::kFormulaString;
  return CellType::kUntyped;
}

}  // namespace

Error SheetState::Start(std::string_view name, std::span<const AttrView> attrs) {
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
          return Errorf("the sheet declares more than {} column ranges", kMaxColumnRanges);
        }
        ColumnRange r;
        if (ParseInt(Find(attrs, "min"), r.min) && ParseInt(Find(attrs, "max"), r.max)) {
          (void)ParseInt(Find(attrs, "style"), r.style);
          cols_.push_back(r);
        }
      }
      break;
    case State::kSheetData:
      if (name == "row") return StartRow(attrs);
      break;
    case State::kRow:
      if (name == "c") return StartCell(attrs);
      break;
    case State::kCell:
      if (name == "v") {
        state_ = State::kValue;
        Clear(cell_->value);
      } else if (name == "is") {
        state_ = State::kInline;
        Clear(cell_->value);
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
  return {};
}

Error SheetState::End(std::string_view name, bool& row_done) {
  row_done = false;
  switch (state_) {
    case State::kCols:
      if (name == "cols") state_ = State::kOutside;
      break;
    case State::kSheetData:
      if (name == "sheetData") state_ = State::kOutside;
      break;
    case State::kRow:
      if (name == "row") {
        SettleShared();
        state_ = State::kSheetData;
        row_done = true;
      }
      break;
    case State::kCell:
      if (name == "c") return EndCell();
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
  return {};
}

Error SheetState::Text(std::string_view text) {
  if (auto err = CountText(text.size()); err) return err;
  cell_->value.own_.append(text);
  return {};
}

Error SheetState::CountText(std::size_t size) {
  if (cell_->value.own_.size() + size > kMaxTextBytes) {
    return LimitExceededError(fmt::format("a cell of row {} holds more than {} bytes", row_.number, kMaxTextBytes));
  }
  return AddRowBytes(size);
}

Error SheetState::AddRowBytes(std::uint64_t size) {
  // Past the bound that deferred shared strings may add, their exact
  // sizes are counted first: the row then fails where it would have failed
  // with every string looked up at its cell.
  if (row_bytes_ + deferred_bound_ + size > max_row_bytes_) SettleShared();
  row_bytes_ += size;
  if (row_bytes_ > max_row_bytes_) return RowTooLong();
  return {};
}

void SheetState::SettleShared() {
  // The latest entry of a cell is its value: a cell written twice in a row
  // keeps its second value, as it does when looked up at once.
  for (auto d = deferred_.rbegin(); d != deferred_.rend(); ++d) {
    const std::string_view text = strings_.Get(d->string);
    row_bytes_ += text.size() - std::min<std::size_t>(text.size(), d->stored_size);
    CellText& value = row_.cells[d->cell].value;
    if (value.shared_ == nullptr && value.shared_size_ == kDeferred) {
      value.shared_ = text.data();
      value.shared_size_ = text.size();
      __builtin_prefetch(text.data());
    }
  }
  deferred_.clear();
  deferred_bound_ = 0;
}

Error SheetState::PlainCell(const CellAttrs& attrs, std::string_view text) {
  if (auto err = StartCell(attrs); err) return err;
  if (text.empty()) return EndCell();
  if (cell_->type == CellType::kInlineString) {
    if (auto err = Text(text); err) return err;  // decoded in the cell by EndCell
    return EndCell();
  }
  if (cell_->type != CellType::kSharedString) {
    // The value is not copied: the cell refers to it where it lies.
    if (auto err = CountText(text.size()); err) return err;
    CellText& value = cell_->value;
    value.shared_ = text.data();
    value.shared_size_ = text.size();
    value.transient_ = true;
    return EndCell();
  }
  // A shared string's index is read where it lies: it is never kept.
  if (auto err = CountText(text.size()); err) return err;
  state_ = State::kRow;
  std::size_t index = 0;
  if (!ParseInt(std::optional<std::string_view>(text), index) || index >= strings_.size()) {
    return ResolveShared(text);  // fails
  }
  // The string is looked up at the row's end, by when its place in the
  // table has come from memory, unless the longest string could take the
  // row past its limit: then at once.
  const std::uint64_t longest = strings_.longest();
  if (row_bytes_ + deferred_bound_ + longest > max_row_bytes_) return ResolveShared(text);
  strings_.Prefetch(index);
  deferred_.push_back({index, static_cast<std::uint32_t>(cell_ - row_.cells.data()),
                       static_cast<std::uint32_t>(text.size())});
  deferred_bound_ += longest;
  cell_->value.shared_size_ = kDeferred;
  return {};
}

void SheetState::KeepTexts() {
  for (std::size_t i = 0; i < row_.count; ++i) {
    CellText& value = row_.cells[i].value;
    if (!value.transient_) continue;
    value.own_.assign(value.shared_, value.shared_size_);
    value.shared_ = nullptr;
    value.shared_size_ = 0;
    value.transient_ = false;
  }
}

Error SheetState::RowTooLong() const {
  return LimitExceededError(
              fmt::format("the cells of row {} hold more than {} bytes of text", row_.number, max_row_bytes_));
}

Error SheetState::StartRow(std::span<const AttrView> attrs) {
  std::int64_t number = row_.number + 1;
  if (const auto r = Find(attrs, "r")) {
    if (!ParseInt(r, number)) return Errorf("row number \"{}\" is not a number", *r);
  }
  if (number < 1 || number > kMaxRows) {
    return Wrap(ErrCellReference, fmt::format("row {} is beyond row {}", number, kMaxRows));
  }
  if (number <= row_.number) {
    return Errorf("row {} follows row {}: rows out of order", number, row_.number);
  }
  row_.number = number;
  row_.style = 0;
  (void)ParseInt(Find(attrs, "s"), row_.style);
  row_.count = 0;
  row_bytes_ = 0;
  deferred_.clear();
  deferred_bound_ = 0;
  last_column_ = 0;
  state_ = State::kRow;
  return {};
}

Error SheetState::StartCell(std::span<const AttrView> attrs) {
  CellAttrs cell;
  for (const auto& a : attrs) cell.Set(a.name, a.value);
  return StartCell(cell);
}

Error SheetState::StartCell(const CellAttrs& attrs) {
  const auto& [r, t, s] = attrs;
  std::int64_t column = last_column_ + 1;
  if (r && !QuickReference(*r, column)) {
    // Else the column letters of the reference are enough; the full
    // reference is checked only when the quick reading finds something odd.
    const std::int64_t quick = ColumnOfReference(*r);
    std::size_t letters = 0;
    while (letters < r->size() && (((*r)[letters] | 0x20) >= 'a' && ((*r)[letters] | 0x20) <= 'z')) ++letters;
    std::int64_t row = 0;
    if (quick < 1 || !ParseInt(r->substr(letters), row) || row < 1 || row > kMaxRows) {
      auto coords = CellNameToCoordinates(*r);
      if (!coords) return Wrap(coords.error(), fmt::format("bad cell in row {}", row_.number));
      column = coords->column;
    } else {
      column = quick;
    }
  } else if (!r && column > kMaxColumns) {
    return Wrap(ErrCellReference, fmt::format("row {} has cells beyond column XFD", row_.number));
  }
  last_column_ = column;
  const auto index = static_cast<std::size_t>(column - 1);
  if (row_.cells.size() <= index) row_.cells.resize(index + 1);
  // Cells between the last one and this one are gaps: empty them.
  for (std::size_t i = row_.count; i < index; ++i) {
    Clear(row_.cells[i].value);
    row_.cells[i].type = CellType::kUntyped;
    row_.cells[i].style = 0;
  }
  if (index >= row_.count) row_.count = index + 1;
  cell_ = &row_.cells[index];
  Clear(cell_->value);
  cell_->type = TypeOf(t);
  cell_->style = 0;
  (void)ParseInt(s, cell_->style);
  state_ = State::kCell;
  return {};
}

Error SheetState::EndCell() {
  state_ = State::kRow;
  CellText& value = cell_->value;
  switch (cell_->type) {
    case CellType::kSharedString:
      if (value.own_.empty()) break;
      return ResolveShared(value.own_);
    case CellType::kInlineString:
      DecodeEscapes(value.own_);
      break;
    default:
      break;
  }
  return {};
}

Error SheetState::ResolveShared(std::string_view stored) {
  std::size_t index = 0;
  if (!ParseInt(std::optional<std::string_view>(stored), index) || index >= strings_.size()) {
    return Errorf("a cell in row {} names shared string \"{}\" of {}", row_.number, stored, strings_.size());
  }
  const std::string_view text = strings_.Get(index);
  // The row's cells count as holding their strings' texts, although they
  // only refer to them: the row's limit stays a bound on what a reader of
  // the row may copy out of it.
  if (auto err = AddRowBytes(text.size() - std::min(text.size(), stored.size())); err) return err;
  cell_->value.shared_ = text.data();
  cell_->value.shared_size_ = text.size();
  // The strings are read in no order, mostly from memory rather than the
  // cache: the text is fetched now, while the rest of the row is parsed,
  // for the reader of the row to find it at hand.
  __builtin_prefetch(text.data());
  return {};
}

}  // namespace platform::xlsx::internal
