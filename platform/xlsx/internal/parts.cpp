#include "platform/xlsx/internal/parts.h"

#include <charconv>

#include "platform/memory/huge_pages.h"
#include "platform/xlsx/internal/sax_parser.h"
#include "platform/xlsx/internal/text.h"

namespace platform::xlsx::internal {
namespace {

// Relationships and sheets a workbook may list: far beyond real ones, small
// enough that a hostile list costs little.
constexpr std::size_t kMaxRelationships = 1u << 16;
constexpr std::size_t kMaxSheets = 1u << 16;

std::string Attr(const Attributes& attrs, std::string_view name) {
  const char* v = attrs.Get(name);
  return v ? std::string(v) : std::string();
}

std::optional<std::int64_t> IntAttr(const Attributes& attrs, std::string_view name) {
  const char* v = attrs.Get(name);
  if (v == nullptr) return std::nullopt;
  std::int64_t out = 0;
  const std::string_view s(v);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

// _rels/.rels and xl/_rels/workbook.xml.rels.
class RelationshipsParser final : public SaxParser {
 public:
  explicit RelationshipsParser(const Options& options) : SaxParser(options.max_depth) {}
  std::vector<Relationship> rels;

 private:
  void OnStart(std::string_view name, const Attributes& attrs) override {
    if (name != "Relationship") return;
    if (rels.size() >= kMaxRelationships) {
      Abort(LimitExceededError(fmt::format("more than {} relationships", kMaxRelationships)));
      return;
    }
    rels.push_back({Attr(attrs, "Id"), Attr(attrs, "Type"), Attr(attrs, "Target")});
  }
  void OnEnd(std::string_view) override {}
};

// xl/workbook.xml: the sheets in workbook order.
class WorkbookParser final : public SaxParser {
 public:
  explicit WorkbookParser(const Options& options) : SaxParser(options.max_depth) {}
  std::vector<SheetEntry> sheets;

 private:
  enum class State {
    kOutside,  // before or after <sheets>
    kSheets,   // inside <sheets>: each <sheet> is one entry
  };
  void OnStart(std::string_view name, const Attributes& attrs) override {
    if (name == "sheets") {
      state_ = State::kSheets;
    } else if (name == "sheet" && state_ == State::kSheets) {
      if (sheets.size() >= kMaxSheets) {
        Abort(LimitExceededError(fmt::format("the workbook lists more than {} sheets", kMaxSheets)));
        return;
      }
      const char* id = attrs.Get("id", /*prefixed=*/true);
      sheets.push_back({Attr(attrs, "name"), id ? id : ""});
    }
  }
  void OnEnd(std::string_view name) override {
    if (name == "sheets") state_ = State::kOutside;
  }
  State state_ = State::kOutside;
};

// xl/sharedStrings.xml: <si> items of plain <t> text or rich-text runs
// (<r><t>); phonetic runs (<rPh>) are left out.
class SharedStringsParser final : public SaxParser {
 public:
  SharedStringsParser(const Options& options, SharedStrings& out)
      : SaxParser(options.max_depth),
        max_count_(options.max_shared_strings),
        max_bytes_(std::min<std::uint64_t>(options.max_shared_string_bytes, 0xFFFFFFFFu)),
        out_(out) {}

 private:
  enum class State {
    kOutside,   // between items
    kItem,      // inside <si>, outside any text
    kText,      // inside a <t> of the item or of one of its runs: collect
    kPhonetic,  // inside <rPh>: ignore its text
  };
  void OnStart(std::string_view name, const Attributes&) override {
    switch (state_) {
      case State::kOutside:
        if (name == "si") {
          if (out_.size() >= max_count_) {
            Abort(LimitExceededError(fmt::format("more than {} shared strings", max_count_)));
            return;
          }
          state_ = State::kItem;
          text_.clear();
        }
        break;
      case State::kItem:
        if (name == "t") state_ = State::kText;
        else if (name == "rPh") state_ = State::kPhonetic;
        break;
      case State::kText:
      case State::kPhonetic:
        break;
    }
  }
  void OnEnd(std::string_view name) override {
    if (state_ == State::kText && name == "t") {
      state_ = State::kItem;
    } else if (state_ == State::kPhonetic && name == "rPh") {
      state_ = State::kItem;
    } else if (state_ == State::kItem && name == "si") {
      DecodeEscapes(text_);
      if (out_.bytes() + text_.size() > max_bytes_) {
        Abort(LimitExceededError(fmt::format("the shared strings hold more than {} bytes of text", max_bytes_)));
        return;
      }
      out_.Add(text_);
      state_ = State::kOutside;
    }
  }
  bool CollectText() const override { return state_ == State::kText; }
  void OnText(std::string_view text) override {
    if (text_.size() + text.size() > kMaxTextBytes) {
      Abort(Errorf("shared string {} is longer than {} bytes", out_.size(), kMaxTextBytes));
      return;
    }
    text_.append(text);
  }

  const std::uint64_t max_count_;
  const std::uint64_t max_bytes_;
  SharedStrings& out_;
  State state_ = State::kOutside;
  std::string text_;
};

// xl/styles.xml: <numFmts> and <cellXfs>.
class StylesParser final : public SaxParser {
 public:
  explicit StylesParser(const Options& options) : SaxParser(options.max_depth) {}
  Styles styles;

 private:
  enum class State {
    kOutside,   // elsewhere in the style sheet
    kNumFmts,   // inside <numFmts>
    kCellXfs,   // inside <cellXfs>: each <xf> is one cell format
  };
  void OnStart(std::string_view name, const Attributes& attrs) override {
    if (name == "numFmts") {
      state_ = State::kNumFmts;
    } else if (name == "cellXfs") {
      state_ = State::kCellXfs;
      styles.has_cell_xfs = true;
    } else if (name == "numFmt" && state_ == State::kNumFmts) {
      if (styles.num_fmts.size() >= kMaxNumFmts) {
        Abort(LimitExceededError(fmt::format("styles define more than {} number formats", kMaxNumFmts)));
        return;
      }
      if (auto id = IntAttr(attrs, "numFmtId")) styles.num_fmts.push_back({*id, Attr(attrs, "formatCode")});
    } else if (name == "xf" && state_ == State::kCellXfs) {
      if (styles.cell_xfs.size() >= kMaxCellXfs) {
        Abort(LimitExceededError(fmt::format("styles define more than {} cell formats", kMaxCellXfs)));
        return;
      }
      styles.cell_xfs.push_back({IntAttr(attrs, "numFmtId")});
    }
  }
  void OnEnd(std::string_view name) override {
    if (name == "numFmts" || name == "cellXfs") state_ = State::kOutside;
  }
  State state_ = State::kOutside;
};

}  // namespace

void SharedStrings::Reserve(std::size_t bytes) {
  arena_.reserve(bytes);
  // Rows look strings up in no order: with 4 KiB pages nearly every look-up
  // of a large table misses the TLB as well as the cache.
  memory::AdviseHugePages(arena_);
}

Result<std::vector<Relationship>> ReadRelationships(const Context& ctx, ZipEntryReader& in, const Options& options) {
  RelationshipsParser p(options);
  if (auto err = p.ParseAll(ctx, in)) return Fail(err);
  return std::move(p.rels);
}

Result<std::vector<SheetEntry>> ReadWorkbookSheets(const Context& ctx, ZipEntryReader& in, const Options& options) {
  WorkbookParser p(options);
  if (auto err = p.ParseAll(ctx, in)) return Fail(err);
  return std::move(p.sheets);
}

Error ReadSharedStrings(const Context& ctx, ZipEntryReader& in, const Options& options, SharedStrings& out) {
  // The text is less than the markup around it: the part's declared size
  // (a hint, held to the limit on the text) bounds it.
  out.Reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(in.declared_size(), std::min<std::uint64_t>(options.max_shared_string_bytes, 0xFFFFFFFFu))));
  SharedStringsParser p(options, out);
  return p.ParseAll(ctx, in);
}

Result<Styles> ReadStyles(const Context& ctx, ZipEntryReader& in, const Options& options) {
  StylesParser p(options);
  if (auto err = p.ParseAll(ctx, in)) return Fail(err);
  p.styles.Index();
  return std::move(p.styles);
}

}  // namespace platform::xlsx::internal
