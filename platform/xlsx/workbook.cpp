/*
 * Turns the bytes of an xlsx package into sheet names, rows and formatted cell texts.
 * Workbook::Open turns away OLE files, opens the zip and has WorkbookImpl::Load read the
 * relationships, sheet list, shared strings and styles and compile the number formats before the
 * caller gets the book. OpenRows then gives a RowWalk over one sheet, which takes parsed rows from
 * a RowSource and fills in the row numbers the sheet skips. FormattedValue picks the compiled
 * format through the cell's style index.
 */
#include "platform/xlsx/workbook.h"

#include <numeric>
#include <unordered_map>

#include "platform/xlsx/cell_ref.h"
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
// The payload marks the error as a crossed limit independently of its text.
Error LimitExceededError(std::string what) {
  return Error::WithPayload("xlsx: " + std::move(what), LimitExceeded{});
}

namespace {

using internal::ZipArchive;
using internal::ZipEntryReader;

// The view's length ends at the first zero byte; the signature has none, so all eight bytes are
// compared.
constexpr std::string_view kOleMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// The directory of a part name, with its trailing "/" ("xl/" of "xl/workbook.xml").
std::string_view DirOf(std::string_view part) {
  const auto slash = part.rfind('/');
  // A part at the package root has an empty directory, so callers can put the result in front of a
  // name without a test.
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
}

// The part a relationship target names, relative to base_dir unless it is
// absolute; "." and ".." segments resolved.
std::string ResolveTarget(std::string_view base_dir, std::string_view target) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(base_dir) + std::string(target);
  // The segments are views into joined, which must stay unchanged until out is put together. With
  // base "xl/" and target "../custom/a.xml", "xl" is pushed and popped again, which leaves
  // "custom/a.xml".
  std::vector<std::string_view> segments;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so a target cannot climb above the package
      // root.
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
  // Only the end is compared because the transitional and strict forms of the standard use
  // different prefixes for the same type. The suffixes start with "/", so "/styles" does not match
  // a type ending in "/tableStyles".
  return rel.type.ends_with(suffix);
}

class RowWalk;

// Load must have succeeded before the other methods are used: FormattedValue relies on formats_
// holding at least its first entry.
class WorkbookImpl final : public Workbook {
 public:
  WorkbookImpl(std::unique_ptr<ZipArchive> zip, Options options)
      : zip_(std::move(zip)), options_(options) {}

  // Reads the sheet list, shared strings and styles, and compiles the
  // number formats.
  Result<void> Load(const Context& ctx);

  const std::vector<std::string>& SheetNames() const override { return names_; }
  Result<std::unique_ptr<Rows>> OpenRows(const Context& ctx, std::string_view sheet) const override;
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
  // Each distinct format code compiled once ("General" first), and the one
  // of each cell format.
  std::vector<NumberFormat> formats_;
  // Parallel to styles_.cell_xfs; the values are indices into formats_. Cell formats with the
  // codes "0.00", "General", "0.00" give 1, 0, 1 and two compiled formats.
  std::vector<std::uint32_t> format_of_xf_;
};

// Shows rows 1, 2, 3 and so on without gaps, although the source gives only the rows it finds. One
// parsed row may wait: with rows 1 and 3 in the source, the second Next parses row 3 but shows an
// empty row 2, and the third shows row 3. The row numbers of the source must rise from 1, since a
// waiting row is shown only when current_ reaches its number.
class RowWalk final : public Rows {
 public:
  explicit RowWalk(std::unique_ptr<internal::RowSource> source) : source_(std::move(source)) {}

  Result<bool> Next(const Context& ctx) override {
    // After the end or an error the source is not touched again: an error is reported once, and
    // later calls return false.
    if (done_) return false;
    if (ctx.Done()) {
      done_ = true;
      return Fail(ctx.Err());
    }
    if (!have_parsed_) {
      auto more = source_->NextRow(ctx);
      if (!more || !*more) {
        done_ = true;
        if (!more) return Fail(Wrap(more.error(), "xlsx: reading the sheet failed"));
        return false;
      }
      have_parsed_ = true;
      // The column ranges come before the rows: by the first row they are
      // all known.
      if (source_->columns().size() != indexed_ranges_) IndexColumns();
    }
    ++current_;
    showing_parsed_ = source_->row().number == current_;
    // The row counts as used up, but the source still holds it for cells() until the following
    // Next parses another.
    if (showing_parsed_) have_parsed_ = false;
    return true;
  }

  std::int64_t row_number() const override { return current_; }

  std::span<const Cell> cells() const override {
    if (!showing_parsed_) return {};
    const auto& row = source_->row();
    // row.count, not the size of the vector, tells how many cells belong to this row. The span
    // points into the source's row, so it should not be kept across a call of Next.
    return std::span<const Cell>(row.cells.data(), row.count);
  }

  // The cell's own style comes first, then the row's, then the column's, and 0 counts as not set
  // at each step. A cell without a style in a row of style 3 and a column of style 2 gets 3. A
  // column outside the valid range has no cell or column style but still gets the row's.
  std::uint32_t EffectiveStyle(std::int64_t column) const override {
    const auto cs = cells();
    if (column >= 1 && static_cast<std::size_t>(column) <= cs.size()) {
      if (auto s = cs[static_cast<std::size_t>(column - 1)].style; s != 0) return s;
    }
    // While a skipped row is shown, the source already holds a later one, whose style must not
    // leak into it.
    if (showing_parsed_ && source_->row().style != 0) return source_->row().style;
    if (column >= 1 && static_cast<std::uint64_t>(column) < column_style_.size()) {
      return column_style_[static_cast<std::size_t>(column)];
    }
    return 0;
  }

 private:
  // Builds column_style_: for each column the style of the first range
  // holding it. Each column is written once, however the ranges overlap: a
  // column already taken is skipped through next_free.
  void IndexColumns() {
    const auto& ranges = source_->columns();
    indexed_ranges_ = ranges.size();
    // The highest column that a usable range reaches, capped at kMaxColumns, so a huge max in the
    // file cannot inflate the arrays.
    std::int64_t top = 0;
    for (const auto& r : ranges) {
      if (r.min <= r.max && r.max >= 1 && r.min <= kMaxColumns) top = std::max(top, std::min(r.max, kMaxColumns));
    }
    column_style_.assign(static_cast<std::size_t>(top + 1), 0);
    // next_free[c] is c while the column is free and otherwise points to a later one. The extra
    // entry at top + 1 is never taken, so each search ends there at the latest.
    std::vector<std::int64_t> next_free(static_cast<std::size_t>(top + 2));
    std::iota(next_free.begin(), next_free.end(), 0);
    auto find = [&next_free](std::int64_t c) {
      while (next_free[static_cast<std::size_t>(c)] != c) {
        auto& up = next_free[static_cast<std::size_t>(c)];
        // Halves the path on the way, so that long runs of taken columns stay cheap to cross.
        up = next_free[static_cast<std::size_t>(up)];
        c = up;
      }
      return c;
    };
    for (const auto& r : ranges) {
      const std::int64_t lo = std::max<std::int64_t>(r.min, 1);
      const std::int64_t hi = std::min(r.max, top);
      if (lo > hi) continue;  // empty, reversed or past every column
      // With columns 1 to 3 in style 5 and then 2 to 5 in style 7, the first range links 1, 2 and
      // 3 onward to 4. The second starts with find(2) = 4 and writes only 4 and 5, giving 5, 5, 5,
      // 7, 7.
      for (std::int64_t c = find(lo); c <= hi; c = find(c)) {
        column_style_[static_cast<std::size_t>(c)] = r.style;
        next_free[static_cast<std::size_t>(c)] = c + 1;
      }
    }
  }

  const std::unique_ptr<internal::RowSource> source_;
  std::vector<std::uint32_t> column_style_;  // by column from 1; [0] unused
  std::size_t indexed_ranges_ = 0;           // column ranges that column_style_ reflects
  std::int64_t current_ = 0;
  bool have_parsed_ = false;     // source_->row() is ahead of current_, not shown yet
  bool showing_parsed_ = false;  // the current row is source_->row()
  bool done_ = false;
};

Result<std::unique_ptr<ZipEntryReader>> WorkbookImpl::OpenPart(std::string_view name,
                                                                bool* found) const {
  const auto index = zip_->Find(name);
  *found = index.has_value();
  // An absent part is a success with a null stream, so callers must test found before using it; a
  // part that exists but cannot be opened is an error.
  if (!index) return std::unique_ptr<ZipEntryReader>();
  return zip_->OpenEntry(*index, options_.max_part_bytes);
}

Result<void> WorkbookImpl::Load(const Context& ctx) {
  bool found = false;
  // 1. The package's relationships name the workbook part; a package without
  //    them is read at the usual place.
  std::string workbook_part = "xl/workbook.xml";
  {
    TRY_ASSIGN(auto in, OpenPart("_rels/.rels", &found), "xlsx: reading the package relationships failed");
    if (found) {
      TRY_ASSIGN(auto rels, internal::ReadRelationships(ctx, *in, options_), "xlsx: reading the package relationships failed");
      // The first matching relationship decides, and its target is resolved from the package root.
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
    // The workbook part is the only one whose absence makes Load fail.
    if (!found) return Fail(Wrap(ErrNoWorkbook, fmt::format("xlsx: no {} in the package", workbook_part)));
    TRY_ASSIGN(auto sheets, internal::ReadWorkbookSheets(ctx, *in, options_), "xlsx: reading the workbook failed");
    // 3. The workbook's relationships: sheet parts, shared strings, styles.
    const std::string_view dir = DirOf(workbook_part);
    // "xl/workbook.xml" has its relationships in "xl/_rels/workbook.xml.rels". dir is a view into
    // workbook_part, which must not change from here on.
    const std::string rels_part = std::string(dir) + "_rels/" +
                                  std::string(workbook_part.substr(dir.size())) + ".rels";
    std::vector<internal::Relationship> rels;
    TRY_ASSIGN(auto rels_in, OpenPart(rels_part, &found), "xlsx: reading the workbook relationships failed");
    if (found) {
      TRY_ASSIGN(rels, internal::ReadRelationships(ctx, *rels_in, options_), "xlsx: reading the workbook relationships failed");
    }
    // The usual names hold unless a relationship names another part; of several matching ones the
    // last counts.
    std::string strings_part = std::string(dir) + "sharedStrings.xml";
    std::string styles_part = std::string(dir) + "styles.xml";
    for (const auto& rel : rels) {
      if (TypeEndsWith(rel, "/sharedStrings")) strings_part = ResolveTarget(dir, rel.target);
      if (TypeEndsWith(rel, "/styles")) styles_part = ResolveTarget(dir, rel.target);
    }
    // Keys and pointers refer into rels, which must not be changed while the map is in use.
    std::unordered_map<std::string_view, const internal::Relationship*> by_id;
    for (const auto& rel : rels) by_id.insert_or_assign(rel.id, &rel);  // the last of an id counts
    for (const auto& sheet : sheets) {
      // Each sheet adds one entry to both vectors. A sheet whose relationship is missing is still
      // listed and fails only when OpenRows is asked for it.
      names_.push_back(sheet.name);
      const auto rel = by_id.find(sheet.rel_id);
      sheet_parts_.push_back(rel == by_id.end() ? std::string() : ResolveTarget(dir, rel->second->target));
    }
    // 4. Shared strings and styles, both optional.
    TRY_ASSIGN(auto strings_in, OpenPart(strings_part, &found), "xlsx: reading the shared strings failed");
    if (found) TRY(internal::ReadSharedStrings(ctx, *strings_in, options_, strings_), "xlsx: reading the shared strings failed");
    TRY_ASSIGN(auto styles_in, OpenPart(styles_part, &found), "xlsx: reading the styles failed");
    if (found) {
      TRY_ASSIGN(styles_, internal::ReadStyles(ctx, *styles_in, options_), "xlsx: reading the styles failed");
    }
  }
  // 5. The number format of every cell format, custom formats first, each
  //    distinct code compiled once.
  std::unordered_map<std::string_view, std::uint32_t> compiled;
  // Index 0 has to be "General", because FormattedValue falls back to it. The keys of compiled are
  // views of codes held in styles_ or built in, so styles_ must stay unchanged during the loop.
  formats_.push_back(NumberFormat::Compile("General"));
  compiled.emplace("General", 0);
  format_of_xf_.reserve(styles_.cell_xfs.size());
  for (const auto& xf : styles_.cell_xfs) {
    // Stays in force for a cell format that names no number format, or an id that is neither
    // custom nor built in.
    std::string_view code = "General";
    if (xf.num_fmt_id) {
      if (const NumFmt* custom = styles_.FindNumFmt(*xf.num_fmt_id)) {
        code = custom->code;
      } else if (auto built_in = BuiltInNumFmt(*xf.num_fmt_id)) {
        code = *built_in;
      }
    }
    // For a known code emplace changes nothing and at points to the earlier entry. For a new one
    // the stored index is the position the push_back below fills, so nothing else may be appended
    // in between.
    auto [at, fresh] = compiled.emplace(code, static_cast<std::uint32_t>(formats_.size()));
    if (fresh) {
      if (ctx.Done()) return Fail(ctx.Err());
      formats_.push_back(NumberFormat::Compile(code));
    }
    format_of_xf_.push_back(at->second);
  }
  return {};
}

Result<std::unique_ptr<Rows>> WorkbookImpl::OpenRows(const Context& ctx, std::string_view sheet) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // Names are compared exactly, including case; of equal names the first sheet is opened.
    if (names_[i] != sheet) continue;
    if (sheet_parts_[i].empty()) {
      return Fail(Errorf("xlsx: sheet \"{}\" has no part in the workbook's relationships", sheet));
    }
    const auto index = zip_->Find(sheet_parts_[i]);
    if (!index) return Fail(Errorf("xlsx: sheet \"{}\": no {} in the package", sheet, sheet_parts_[i]));
    TRY_ASSIGN(auto source, internal::NewRowSource(ctx, *zip_, *index, options_, strings_),
               "xlsx: opening the sheet failed");
    return std::unique_ptr<Rows>(new RowWalk(std::move(source)));
  }
  return Fail(Wrap(ErrNoSheet, fmt::format("xlsx: no sheet named \"{}\"", sheet)));
}

std::string WorkbookImpl::FormattedValue(const Cell& cell) const {
  switch (cell.type) {
    case CellType::kUntyped:
    case CellType::kNumber: {
      if (cell.value.empty()) return {};
      // A style index past the table takes format 0, "General". This also covers a workbook
      // without styles, where the table is empty.
      const std::uint32_t format = cell.style < format_of_xf_.size() ? format_of_xf_[cell.style] : 0;
      return formats_[format].Format(cell.value);
    }
    case CellType::kBoolean:
      if (cell.value == "1") return "TRUE";
      if (cell.value == "0") return "FALSE";
      // Any other text in a boolean cell is shown as stored.
      return cell.value;
    default:
      return cell.value;
  }
}

}  // namespace

Result<std::unique_ptr<Workbook>> Workbook::Open(const Context& ctx, std::string_view bytes, Options options) {
  // Tested before the zip is opened, so that the caller gets this specific error and not a general
  // complaint about a bad archive.
  if (bytes.starts_with(kOleMagic)) return Fail(ErrEncrypted);
  if (ctx.Done()) return Fail(ctx.Err());
  // These limits concern the archive as a whole; those on parts, rows and strings travel with
  // options into the later reads.
  auto zip = ZipArchive::Open(bytes, {.max_entries = options.max_entries,
                                      .max_total_bytes = options.max_total_bytes,
                                      .max_ratio = options.max_ratio,
                                      .ratio_min_bytes = options.ratio_min_bytes});
  if (!zip) return Fail(Wrap(zip.error(), "xlsx: open failed"));
  auto book = std::make_unique<WorkbookImpl>(std::move(*zip), options);
  // On failure the book is destroyed here, so a caller never sees a partly loaded one.
  if (auto loaded = book->Load(ctx); !loaded) return Fail(loaded.error());
  return std::unique_ptr<Workbook>(std::move(book));
}

}  // namespace platform::xlsx
