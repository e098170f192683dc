#include "platform/xlsx/internal/sheet_parser.h"

#include <cstring>

namespace platform::xlsx::internal {

// Declared in sheet_scanner.cpp: the scanner over in when the part is in
// UTF-8, else no source (and in is spent).
Result<std::unique_ptr<RowSource>> NewScannerIfUtf8(const Context& ctx, std::unique_ptr<ZipEntryReader> in,
                                                    const Options& options, const SharedStrings& strings);

namespace {

constexpr std::size_t kPrefetchBlock = 512 * 1024;

// Sheets in other encodings go through expat, which converts them.
class SheetParser final : public SaxParser, public RowSource {
 public:
  SheetParser(std::unique_ptr<ZipEntryReader> in, const Options& options, const SharedStrings& strings)
      : SaxParser(options.max_depth), in_(std::move(in)), state_(strings, options.max_row_bytes) {}

  Result<bool> NextRow(const Context& ctx) override {
    row_ready_ = false;
    for (;;) {
      auto more = ParseSome(ctx, *in_);
      if (!more) return Fail(more.error());
      if (row_ready_) return true;
      if (!*more) return false;
    }
  }
  const ParsedRow& row() const override { return state_.row(); }
  const std::vector<ColumnRange>& columns() const override { return state_.columns(); }

 private:
  void OnStart(std::string_view name, const Attributes& attrs) override {
    attrs_.clear();
    for (const XML_Char** a = attrs.raw(); a[0] != nullptr; a += 2) attrs_.push_back({a[0], a[1]});
    if (auto err = state_.Start(name, attrs_); err) Abort(err);
  }
  void OnEnd(std::string_view name) override {
    bool row_done = false;
    if (auto err = state_.End(name, row_done); err) {
      Abort(err);
    } else if (row_done) {
      row_ready_ = true;
      Suspend();
    }
  }
  bool CollectText() const override { return state_.collecting(); }
  void OnText(std::string_view text) override {
    if (auto err = state_.Text(text); err) Abort(err);
  }

  const std::unique_ptr<ZipEntryReader> in_;
  SheetState state_;
  std::vector<AttrView> attrs_;
  bool row_ready_ = false;
};

}  // namespace

Result<std::unique_ptr<RowSource>> NewRowSource(const Context& ctx, const ZipArchive& zip, std::uint64_t index,
                                                const Options& options, const SharedStrings& strings) {
  TRY_ASSIGN(auto in, zip.OpenEntry(index, options.max_sheet_bytes), "opening the sheet failed");
  // A sheet of some size inflates on the inflate thread while this one
  // parses: four blocks in flight, allocated once for the walk.
  if (in->declared_size() > kPrefetchBlock) in->StartPrefetch(kPrefetchBlock, 4);
  TRY_ASSIGN(auto scanner, NewScannerIfUtf8(ctx, std::move(in), options, strings), "reading the sheet failed");
  if (scanner) return scanner;
  TRY_ASSIGN(auto again, zip.OpenEntry(index, options.max_sheet_bytes), "opening the sheet failed");
  return std::unique_ptr<RowSource>(new SheetParser(std::move(again), options, strings));
}

}  // namespace platform::xlsx::internal
