#pragma once

// ZipArchive: a read-only view of a zip archive held in memory (libzip over
// the caller's bytes, not copied), and ZipEntryReader, the inflated stream of
// one entry under the workbook's budget: a ceiling per entry, a ceiling on
// everything the archive inflates, and a ceiling on the compression ratio.
// Not thread-safe; owned by one workbook.

#include <zip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/error.h"

namespace platform::xlsx::internal {

class ZipEntryReader;

// What an archive may cost; see Options in workbook.h for each meaning.
struct ZipBudget {
  std::uint64_t max_entries = 0;
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_ratio = 0;
  std::uint64_t ratio_min_bytes = 0;
};

class ZipArchive {
 public:
  // Opens the archive in bytes, which must outlive the archive and every
  // reader of its entries. Fails when bytes are not a zip archive, and with
  // a LimitExceeded failure when it holds more than budget.max_entries entries
  // (counted from the archive's end record before libzip reads the
  // directory).
  [[nodiscard]] static Result<std::unique_ptr<ZipArchive>> Open(std::string_view bytes, ZipBudget budget);

  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive();

  // The index of the entry named name (letter case ignored, a leading "/"
  // dropped), or nullopt.
  std::optional<std::uint64_t> Find(std::string_view name) const;
  // The stream of entry index; it may yield at most `limit` bytes, more
  // fails with a LimitExceeded failure. Fails for an encrypted entry, for one
  // compressed by a method other than stored (0) or deflated (8), for sizes
  // that cannot be right, and for one that libzip cannot open.
  [[nodiscard]] Result<std::unique_ptr<ZipEntryReader>> OpenEntry(std::uint64_t index,
                                                                  std::uint64_t limit) const;

 private:
  friend class ZipEntryReader;
  ZipArchive(zip_t* zip, std::uint64_t size, ZipBudget budget) : zip_(zip), size_(size), budget_(budget) {}

  zip_t* const zip_;
  const std::uint64_t size_;  // of the archive's bytes
  const ZipBudget budget_;
  mutable std::uint64_t inflated_ = 0;  // by every reader so far
};

class ZipEntryReader {
 public:
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  ~ZipEntryReader();

  // Inflates up to out.size() bytes into out; 0 at the end of the entry.
  // Fails with ctx's error once ctx is done; on damaged data (bad deflate
  // stream, CRC mismatch); with a LimitExceeded failure when the entry yields more
  // than its limit, the archive more than its total, or the entry more than
  // the ratio allows over its compressed size.
  [[nodiscard]] Result<std::size_t> Read(const Context& ctx, std::span<char> out);
  const std::string& name() const { return name_; }
  // The inflated size the archive declares: a hint for sizing buffers, not
  // to be trusted.
  std::uint64_t declared_size() const { return declared_; }

 private:
  friend class ZipArchive;
  ZipEntryReader(const ZipArchive& archive, zip_file_t* file, std::string name, std::uint64_t limit,
                 std::uint64_t compressed, std::uint64_t declared)
      : archive_(archive),
        file_(file),
        name_(std::move(name)),
        limit_(limit),
        compressed_(compressed),
        declared_(declared) {}

  const ZipArchive& archive_;
  zip_file_t* const file_;
  const std::string name_;
  const std::uint64_t limit_;
  const std::uint64_t compressed_;  // the entry's compressed size
  const std::uint64_t declared_;    // and its declared inflated size
  std::uint64_t read_ = 0;
};

}  // namespace platform::xlsx::internal
