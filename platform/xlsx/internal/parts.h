#pragma once

// Readers of the small workbook parts that are read whole when a workbook is
// opened: the package and workbook relationships, the workbook's sheet list,
// the shared strings and the styles. Each is one SaxParser subclass in
// parts.cpp; these functions run them over a zip entry.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/xlsx/internal/zip_archive.h"
#include "platform/xlsx/styles.h"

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

// The table of shared strings: every string's text in one arena.
class SharedStrings {
 public:
  void Add(std::string_view text) {
    offsets_.push_back(arena_.size());
    arena_.append(text);
  }
  std::size_t size() const { return offsets_.size(); }
  // The text of string i; i must be below size().
  std::string_view Get(std::size_t i) const {
    const std::size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : arena_.size();
    return std::string_view(arena_).substr(offsets_[i], end - offsets_[i]);
  }

 private:
  std::string arena_;
  std::vector<std::size_t> offsets_;
};

// Each reads a whole part; failures name the part.
[[nodiscard]] Result<std::vector<Relationship>> ReadRelationships(ZipEntryReader& in);
[[nodiscard]] Result<std::vector<SheetEntry>> ReadWorkbookSheets(ZipEntryReader& in);
[[nodiscard]] Error ReadSharedStrings(ZipEntryReader& in, SharedStrings& out);
[[nodiscard]] Result<Styles> ReadStyles(ZipEntryReader& in);

// The largest single text (a cell value, a shared string) accepted.
inline constexpr std::size_t kMaxTextBytes = 16u << 20;
// The most cell formats a styles part may define.
inline constexpr std::size_t kMaxCellXfs = 1u << 20;

}  // namespace platform::xlsx::internal
