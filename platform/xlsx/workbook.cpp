#include "platform/xlsx/workbook.h"

#include "platform/xlsx/internal/parts.h"
#include "platform/xlsx/internal/sheet_parser.h"
#include "platform/xlsx/internal/zip_archive.h"
#include "platform/xlsx/number_format.h"

namespace platform::xlsx {

const Error ErrEncrypted = Error::New(
    "xlsx: the file is an OLE compound document: a password-protected (encrypted) workbook or a "
    "legacy binary one, which cannot be read");
const Error ErrNoWorkbook = Error::New("xlsx: the package holds no workbook part");
const Error ErrNoSheet = Error::New("xlsx: no such sheet");

namespace {

using internal::ZipArchive;
using internal::ZipEntryReader;

constexpr std::string_view kOleMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// The directory of a part name, with its trailing "/" ("xl/" of "xl/workbook.xml").
std::string_view DirOf(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
}

// The part a relationship target names, relative to base_dir unless it is
// absolute; "." and ".." segments resolved.
std::string ResolveTarget(std::string_view base_dir, std::string_view target) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(base_dir) + std::string(target);
  std::vector<std::string_view> segments;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (auto seg : segments) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

bool TypeEndsWith(const internal::Relationship& rel, std::string_view suffix) {
  return rel.type.ends_with(suffix);
}

class RowWalk;

class WorkbookImpl final : public Workbook {
 public:
  WorkbookImpl(std::unique_ptr<ZipArchive> zip, Options options)
      : zip_(std::move(zip)), options_(options) {}

  // Reads the sheet list, shared strings and styles.
  Result<void> Load();

  const std::vector<std::string>& SheetNames() const override { return names_; }
  Result<std::unique_ptr<Rows>> OpenRows(std::string_view sheet) const override;
  const Styles& styles() const override { return styles_; }
  std::string FormattedValue(const Cell& cell) const override;

 private:
  // The stream of the part named name, read whole under the part ceiling;
  // an absent part gives no stream and found = false.
  Result<std::unique_ptr<ZipEntryReader>> OpenPart(std::string_view name, bool* found) const;

  const std::unique_ptr<ZipArchive> zip_;
  const Options options_;
  std::vector<std::string> names_;
  std::vector<std::string> sheet_parts_;  // parallel to names_; empty when unresolved
  internal::SharedStrings strings_;
  Styles styles_;
  std::vector<std::string_view> codes_;  // number format code per cell format
};

class RowWalk final : public Rows {
 public:
  explicit RowWalk(std::unique_ptr<internal::RowSource> source) : source_(std::move(source)) {}

  Result<bool> Next() override {
    if (done_) return false;
    if (!have_parsed_) {
      auto more = source_->NextRow();
      if (!more || !*more) {
        done_ = true;
        if (!more) return Fail(Wrap(more.error(), "xlsx: reading the sheet failed"));
        return false;
      }
      have_parsed_ = true;
    }
    ++current_;
    showing_parsed_ = source_->row().number == current_;
    if (showing_parsed_) have_parsed_ = false;
    return true;
  }

  std::int64_t row_number() const override { return current_; }

  std::span<const Cell> cells() const override {
    if (!showing_parsed_) return {};
    const auto& row = source_->row();
    return std::span<const Cell>(row.cells.data(), row.count);
  }

  std::uint32_t EffectiveStyle(std::int64_t column) const override {
    const auto cs = cells();
    if (column >= 1 && static_cast<std::size_t>(column) <= cs.size()) {
      if (auto s = cs[static_cast<std::size_t>(column - 1)].style; s != 0) return s;
    }
    if (showing_parsed_ && source_->row().style != 0) return source_->row().style;
    for (const auto& range : source_->columns()) {
      if (column >= range.min && column <= range.max) return range.style;
    }
    return 0;
  }

 private:
  const std::unique_ptr<internal::RowSource> source_;
  std::int64_t current_ = 0;
  bool have_parsed_ = false;     // source_->row() is ahead of current_, not shown yet
  bool showing_parsed_ = false;  // the current row is source_->row()
  bool done_ = false;
};

Result<std::unique_ptr<ZipEntryReader>> WorkbookImpl::OpenPart(std::string_view name,
                                                                bool* found) const {
  const auto index = zip_->Find(name);
  *found = index.has_value();
  if (!index) return std::unique_ptr<ZipEntryReader>();
  return zip_->OpenEntry(*index, options_.max_part_bytes);
}

Result<void> WorkbookImpl::Load() {
  bool found = false;
  // 1. The package's relationships name the workbook part; a package without
  //    them is read at the usual place.
  std::string workbook_part = "xl/workbook.xml";
  {
    TRY_ASSIGN(auto in, OpenPart("_rels/.rels", &found), "xlsx: reading the package relationships failed");
    if (found) {
      TRY_ASSIGN(auto rels, internal::ReadRelationships(*in), "xlsx: reading the package relationships failed");
      for (const auto& rel : rels) {
        if (TypeEndsWith(rel, "/officeDocument")) {
          workbook_part = ResolveTarget("", rel.target);
          break;
        }
      }
    }
  }
  // 2. The sheet list.
  {
    TRY_ASSIGN(auto in, OpenPart(workbook_part, &found), "xlsx: reading the workbook failed");
    if (!found) return Fail(Wrap(ErrNoWorkbook, fmt::format("xlsx: no {} in the package", workbook_part)));
    TRY_ASSIGN(auto sheets, internal::ReadWorkbookSheets(*in), "xlsx: reading the workbook failed");
    // 3. The workbook's relationships: sheet parts, shared strings, styles.
    const std::string_view dir = DirOf(workbook_part);
    const std::string rels_part = std::string(dir) + "_rels/" +
                                  std::string(workbook_part.substr(dir.size())) + ".rels";
    std::vector<internal::Relationship> rels;
    TRY_ASSIGN(auto rels_in, OpenPart(rels_part, &found), "xlsx: reading the workbook relationships failed");
    if (found) {
      TRY_ASSIGN(rels, internal::ReadRelationships(*rels_in), "xlsx: reading the workbook relationships failed");
    }
    std::string strings_part = std::string(dir) + "sharedStrings.xml";
    std::string styles_part = std::string(dir) + "styles.xml";
    for (const auto& rel : rels) {
      if (TypeEndsWith(rel, "/sharedStrings")) strings_part = ResolveTarget(dir, rel.target);
      if (TypeEndsWith(rel, "/styles")) styles_part = ResolveTarget(dir, rel.target);
    }
    for (const auto& sheet : sheets) {
      names_.push_back(sheet.name);
      std::string part;
      for (const auto& rel : rels) {
        if (rel.id == sheet.rel_id) part = ResolveTarget(dir, rel.target);
      }
      sheet_parts_.push_back(std::move(part));
    }
    // 4. Shared strings and styles, both optional.
    TRY_ASSIGN(auto strings_in, OpenPart(strings_part, &found), "xlsx: reading the shared strings failed");
    if (found) TRY(internal::ReadSharedStrings(*strings_in, strings_), "xlsx: reading the shared strings failed");
    TRY_ASSIGN(auto styles_in, OpenPart(styles_part, &found), "xlsx: reading the styles failed");
    if (found) {
      TRY_ASSIGN(styles_, internal::ReadStyles(*styles_in), "xlsx: reading the styles failed");
    }
  }
  // 5. The format code of every cell format, custom formats first.
  codes_.reserve(styles_.cell_xfs.size());
  for (const auto& xf : styles_.cell_xfs) {
    std::string_view code = "General";
    if (xf.num_fmt_id) {
      if (const NumFmt* custom = styles_.FindNumFmt(*xf.num_fmt_id)) {
        code = custom->code;
      } else if (auto built_in = BuiltInNumFmt(*xf.num_fmt_id)) {
        code = *built_in;
      }
    }
    codes_.push_back(code);
  }
  return {};
}

Result<std::unique_ptr<Rows>> WorkbookImpl::OpenRows(std::string_view sheet) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] != sheet) continue;
    if (sheet_parts_[i].empty()) {
      return Fail(Errorf("xlsx: sheet \"{}\" has no part in the workbook's relationships", sheet));
    }
    const auto index = zip_->Find(sheet_parts_[i]);
    if (!index) return Fail(Errorf("xlsx: sheet \"{}\": no {} in the package", sheet, sheet_parts_[i]));
    TRY_ASSIGN(auto source, internal::NewRowSource(*zip_, *index, options_.max_sheet_bytes, strings_),
               "xlsx: opening the sheet failed");
    return std::unique_ptr<Rows>(new RowWalk(std::move(source)));
  }
  return Fail(Wrap(ErrNoSheet, fmt::format("xlsx: no sheet named \"{}\"", sheet)));
}

std::string WorkbookImpl::FormattedValue(const Cell& cell) const {
  switch (cell.type) {
    case CellType::kNumber: {
      if (cell.value.empty()) return {};
      const std::string_view code = cell.style < codes_.size() ? codes_[cell.style] : "General";
      return FormatNumber(cell.value, code);
    }
    case CellType::kBoolean:
      if (cell.value == "1") return "TRUE";
      if (cell.value == "0") return "FALSE";
      return cell.value;
    default:
      return cell.value;
  }
}

}  // namespace

Result<std::unique_ptr<Workbook>> Workbook::Open(std::string_view bytes, Options options) {
  if (bytes.starts_with(kOleMagic)) return Fail(ErrEncrypted);
  auto zip = ZipArchive::Open(bytes);
  if (!zip) return Fail(Wrap(zip.error(), "xlsx: open failed"));
  auto book = std::make_unique<WorkbookImpl>(std::move(*zip), options);
  if (auto loaded = book->Load(); !loaded) return Fail(loaded.error());
  return std::unique_ptr<Workbook>(std::move(book));
}

}  // namespace platform::xlsx
