#pragma once

// ZipArchive: a read-only view of a zip archive held in memory (libzip over
// the caller's bytes, not copied), and ZipEntryReader, the inflated stream of
// one entry with a ceiling on the bytes it may yield. Not thread-safe; owned
// by one workbook.

#include <zip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace platform::xlsx::internal {

class ZipEntryReader;

class ZipArchive {
 public:
  // Opens the archive in bytes, which must outlive the archive and every
  // reader of its entries. Fails when bytes are not a zip archive.
  [[nodiscard]] static Result<std::unique_ptr<ZipArchive>> Open(std::string_view bytes);

  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive();

  // The index of the entry named name (letter case ignored, a leading "/"
  // dropped), or nullopt.
  std::optional<std::uint64_t> Find(std::string_view name) const;
  // The stream of entry index; it may yield at most `limit` bytes, more
  // fails with ErrPartTooLarge. Fails for an encrypted entry or one that
  // libzip cannot open (unsupported compression, damaged header).
  [[nodiscard]] Result<std::unique_ptr<ZipEntryReader>> OpenEntry(std::uint64_t index,
                                                                  std::uint64_t limit) const;

 private:
  explicit ZipArchive(zip_t* zip) : zip_(zip) {}
  zip_t* const zip_;
};

class ZipEntryReader {
 public:
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  ~ZipEntryReader();

  // Inflates up to out.size() bytes into out; 0 at the end of the entry.
  // Fails on damaged data (bad deflate stream, CRC mismatch) and when the
  // entry yields more than its limit.
  [[nodiscard]] Result<std::size_t> Read(std::span<char> out);
  const std::string& name() const { return name_; }

 private:
  friend class ZipArchive;
  ZipEntryReader(zip_file_t* file, std::string name, std::uint64_t limit)
      : file_(file), name_(std::move(name)), limit_(limit) {}

  zip_file_t* const file_;
  const std::string name_;
  const std::uint64_t limit_;
  std::uint64_t read_ = 0;
};

// A part inflates to more than the workbook reader allows (a zip bomb or a
// workbook far beyond real sizes).
extern const Error ErrPartTooLarge;

}  // namespace platform::xlsx::internal
