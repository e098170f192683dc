#pragma once

// Readers of the small workbook parts that are read whole when a workbook is
// opened: the package and workbook relationships, the workbook's sheet list,
// the shared strings and the styles. Each is one SaxParser subclass in
// parts.cpp; these functions run them over a zip entry.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/xlsx/internal/zip_archive.h"
#include "platform/xlsx/styles.h"
#include "platform/xlsx/workbook.h"

namespace platform::xlsx::internal {

struct Relationship {
  std::string id;
  std::string type;    // the full type URI
  std::string target;  // as written: relative to the source part or absolute with "/"
};

struct SheetEntry {
  std::string name;
  std::string rel_id;  // r:id, the key into the workbook's relationships
};

// The table of shared strings: every string's text in one arena, under
// 4 GiB so that 32-bit offsets reach it all.
class SharedStrings {
 public:
  void Add(std::string_view text) {
    offsets_.push_back(static_cast<std::uint32_t>(arena_.size()));
    arena_.append(text);
    longest_ = std::max(longest_, text.size());
  }
  // Room for bytes of text, asked for once the part's size is known: the
  // arena then never moves while it fills.
  void Reserve(std::size_t bytes);
  std::size_t size() const { return offsets_.size(); }
  std::size_t bytes() const { return arena_.size(); }
  // The length of the longest string.
  std::size_t longest() const { return longest_; }
  // Starts fetching where string i lies, for a Get soon after.
  void Prefetch(std::size_t i) const { __builtin_prefetch(offsets_.data() + i); }
  // The text of string i; i must be below size().
  std::string_view Get(std::size_t i) const {
    const std::size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : arena_.size();
    return std::string_view(arena_).substr(offsets_[i], end - offsets_[i]);
  }

 private:
  std::string arena_;
  std::vector<std::uint32_t> offsets_;
  std::size_t longest_ = 0;
};

// Each reads a whole part under the limits of options; failures name the
// part, and every read fails with ctx's error once ctx is done.
[[nodiscard]] Result<std::vector<Relationship>> ReadRelationships(const Context& ctx, ZipEntryReader& in,
                                                                  const Options& options);
[[nodiscard]] Result<std::vector<SheetEntry>> ReadWorkbookSheets(const Context& ctx, ZipEntryReader& in,
                                                                 const Options& options);
[[nodiscard]] Error ReadSharedStrings(const Context& ctx, ZipEntryReader& in, const Options& options,
                                      SharedStrings& out);
[[nodiscard]] Result<Styles> ReadStyles(const Context& ctx, ZipEntryReader& in, const Options& options);

// The largest single text (a cell value, a shared string) accepted.
inline constexpr std::size_t kMaxTextBytes = 16u << 20;
// The most cell formats, and custom number formats, a styles part may
// define.
inline constexpr std::size_t kMaxCellXfs = 1u << 20;
inline constexpr std::size_t kMaxNumFmts = 1u << 20;

}  // namespace platform::xlsx::internal
